#include "services/cats/utils/utils.hpp"

#include <sys/stat.h>

#include "include.core/cats/names.hpp"

namespace utils {

// One table serves the proxy and the background programs, so a report can never name a bit other
// than the one the proxy meant.
const std::map<std::uint64_t, std::string>& categoryMap() {
    static const std::map<std::uint64_t, std::string> map = [] {
        std::map<std::uint64_t, std::string> m;
        for (const auto& c : cats::categories()) m.emplace(std::uint64_t{1} << c.bit, std::string(c.name));
        return m;
    }();
    return map;
}

std::vector<std::string> CategoryToStrings(std::uint64_t mask) {
    std::vector<std::string> names;
    for (const auto& [value, name] : categoryMap())
        if (mask & value) names.push_back(name);
    return names;
}

std::uint64_t StringsToCategory(const std::vector<std::string>& names) {
    std::uint64_t mask = 0;
    for (const auto& n : names)
        for (const auto& [value, name] : categoryMap())
            if (n == name) mask |= value;
    return mask;
}

std::vector<std::string> AvailableCategories() {
    std::vector<std::string> names;
    for (const auto& [value, name] : categoryMap()) names.push_back(name);
    return names;
}

std::string_view UncommentLine(std::string_view text) {
    const auto hash = text.find('#');
    return hash == std::string_view::npos ? text : text.substr(0, hash);
}

std::string_view ParseTopLevelDomain(std::string_view domain) {
    const auto dot = domain.rfind('.');
    if (dot == std::string_view::npos) return {};
    return domain.substr(dot + 1);
}

std::string_view TrimSpace(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

std::vector<std::string> SplitDomainName(std::string_view domain) {
    std::vector<std::string_view> labels;
    for (;;) {
        const auto dot = domain.find('.');
        const auto label = TrimSpace(domain.substr(0, dot));
        if (!label.empty()) labels.push_back(label);
        if (dot == std::string_view::npos) break;
        domain.remove_prefix(dot + 1);
    }
    std::vector<std::string> names;
    names.reserve(labels.size());
    for (std::size_t i = 0; i < labels.size(); ++i) {
        std::string name(labels[i]);
        for (std::size_t j = i + 1; j < labels.size(); ++j) {
            name += '.';
            name += labels[j];
        }
        names.push_back(std::move(name));
    }
    return names;
}

std::uint64_t EstimateLines(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || st.st_size <= 0) return 0;
    return static_cast<std::uint64_t>(st.st_size) / 48;
}

}  // namespace utils
