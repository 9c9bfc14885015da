#include "services/utility/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "include.core/utility/text/utf8.hpp"

namespace utility {

std::string replace_invalid_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            out += s[i++];
        } else if (const std::size_t n = text::utf8_length(s, i)) {
            out.append(s.substr(i, n));
            i += n;
        } else {
            out += "\xef\xbf\xbd";
            ++i;
        }
    }
    return out;
}

std::string format_size(std::int64_t bytes) {
    if (bytes < 10) return std::to_string(bytes) + " B";
    static const char* units[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB"};
    const double s = static_cast<double>(bytes);
    int e = static_cast<int>(std::floor(std::log(s) / std::log(1000.0)));
    e = std::clamp(e, 0, 6);
    // log() may land a hair off at exact powers of 1000.
    if (e < 6 && s >= std::pow(1000.0, e + 1)) ++e;
    if (e > 0 && s < std::pow(1000.0, e)) --e;
    const double val = std::floor(s / std::pow(1000.0, e) * 10 + 0.5) / 10;
    return val < 10 ? fmt::format("{:.1f} {}", val, units[e]) : fmt::format("{:.0f} {}", val, units[e]);
}

}  // namespace utility
