#include "services/build/build.hpp"

#include <vector>

namespace build {

std::string Build::Number() const {
    return Version + " (" + Platform + ", " + System + ", " + Distrib + ")";
}

Build ConstructBuild(std::string_view s) {
    if (s.empty()) return Build{"0.0.0.0", "amd64", "windows", "windows"};
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const auto dash = s.find('-', start);
        parts.emplace_back(s.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
        if (dash == std::string_view::npos) break;
        start = dash + 1;
    }
    // The build always passes four parts; a shorter string leaves the missing fields empty.
    parts.resize(std::max<std::size_t>(parts.size(), 4));
    return Build{parts[0], parts[1], parts[2], parts[3]};
}

std::string_view build_string() { return OSTRANY_SERVICES_BUILD_STRING; }

const Build& current() {
    static const Build b = ConstructBuild(build_string());
    return b;
}

std::string starting_line(std::string_view title) {
    return std::string(title) + " " + current().Number() + " is starting...";
}

}  // namespace build
