#pragma once
// The well-formed UTF-8 sequences (RFC 3629): what the JSON writers copy and every other byte they
// replace.
#include <cstddef>
#include <string_view>

namespace utility::text {

// Length of the valid multi-byte UTF-8 sequence at s[i], 0 when the bytes there are not one: an
// ASCII byte, a stray continuation byte, a cut-off sequence, an overlong form, a surrogate, a code
// point past U+10FFFF.
constexpr std::size_t utf8_length(std::string_view s, std::size_t i) noexcept {
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const std::size_t left = s.size() - i;
    const auto cont = [&](std::size_t k) { return k < left && (at(k) & 0xC0) == 0x80; };
    const unsigned char c = at(0);
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (left < 2) return 0;
        if (c == 0xE0 && (at(1) < 0xA0 || at(1) > 0xBF)) return 0;  // overlong
        if (c == 0xED && (at(1) < 0x80 || at(1) > 0x9F)) return 0;  // surrogates
        return cont(1) && cont(2) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (left < 2) return 0;
        if (c == 0xF0 && (at(1) < 0x90 || at(1) > 0xBF)) return 0;  // overlong
        if (c == 0xF4 && (at(1) < 0x80 || at(1) > 0x8F)) return 0;  // past U+10FFFF
        return cont(1) && cont(2) && cont(3) ? 4 : 0;
    }
    return 0;
}

}  // namespace utility::text
