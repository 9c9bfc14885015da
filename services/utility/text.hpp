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

// Length of the valid UTF-8 sequence at s[i] (its code point in `cp`), or 0 when the bytes there are
// not one: an ASCII byte, a stray continuation byte, an overlong form, a surrogate, past U+10FFFF.
std::size_t utf8_length(std::string_view s, std::size_t i, unsigned& cp);

// The text with every byte that is not part of valid UTF-8 replaced by U+FFFD, as the JSON files
// show it.
std::string replace_invalid_utf8(std::string_view s);

// A size in decimal units as the log lines print it: "7 B", "23 kB", "1.5 MB".
std::string format_size(std::int64_t bytes);

}  // namespace utility
