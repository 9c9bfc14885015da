#pragma once
// Small text helpers of the background programs.
#include <cstdint>
#include <string>
#include <string_view>

namespace utility {

// Equal without regard to ASCII letter case (the case rule of JSON keys and host names here).
constexpr bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// A size in decimal units as the log lines print it: "7 B", "23 kB", "1.5 MB".
std::string format_size(std::int64_t bytes);

}  // namespace utility
