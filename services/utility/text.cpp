#include "services/utility/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace utility {

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
std::size_t utf8_length(std::string_view s, std::size_t i, unsigned& cp) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned c = b(i);
    std::size_t n;
    unsigned min;
    if (c >= 0xC2 && c <= 0xDF) { n = 2; cp = c & 0x1F; min = 0x80; }
    else if (c >= 0xE0 && c <= 0xEF) { n = 3; cp = c & 0x0F; min = 0x800; }
    else if (c >= 0xF0 && c <= 0xF4) { n = 4; cp = c & 0x07; min = 0x10000; }
    else return 0;
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

std::string replace_invalid_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        unsigned cp = 0;
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            out += s[i++];
        } else if (const std::size_t n = utf8_length(s, i, cp)) {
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
