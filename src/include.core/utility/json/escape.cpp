#include "include.core/utility/json/escape.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#include "include.core/utility/text/utf8.hpp"

namespace utility::json {

namespace {

// Byte classes: 0 copied, 1 escaped by letter, 2 \u00xx, 3 start of a UTF-8 sequence.
template <escapes Form>
constexpr std::array<unsigned char, 256> byte_classes = [] {
    std::array<unsigned char, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = 2;
    if constexpr (Form == escapes::log) {
        for (unsigned char c : {'\b', '\t', '\n', '\f', '\r', '"', '\\'}) t[c] = 1;
    } else {
        for (unsigned char c : {'\t', '\n', '\r', '"', '\\'}) t[c] = 1;
        for (unsigned char c : {'<', '>', '&'}) t[c] = 2;
    }
    for (int c = 0x80; c < 0x100; ++c) t[c] = 3;
    return t;
}();

// Whether none of eight bytes needs more than a copy (the tests are exact for the word as a whole,
// which is all the caller needs).
template <escapes Form>
constexpr bool plain_word(std::uint64_t w) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t high = 0x8080808080808080ULL;
    const auto has_zero = [](std::uint64_t x) { return (x - ones) & ~x & high; };
    const std::uint64_t below_space = (w - ones * 0x20) & ~w & high;
    std::uint64_t special = (w & high) | below_space | has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\'));
    if constexpr (Form == escapes::script_safe)
        special |= has_zero(w ^ (ones * '<')) | has_zero(w ^ (ones * '>')) | has_zero(w ^ (ones * '&'));
    return special == 0;
}

constexpr char hex[] = "0123456789abcdef";

char* unicode_escape(char* p, unsigned cp) {
    std::memcpy(p, "\\u", 2);
    p[2] = hex[(cp >> 12) & 0xF];
    p[3] = hex[(cp >> 8) & 0xF];
    p[4] = hex[(cp >> 4) & 0xF];
    p[5] = hex[cp & 0xF];
    return p + 6;
}

template <escapes Form>
char* write(char* p, std::string_view text) noexcept {
    constexpr auto& classes = byte_classes<Form>;
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        std::size_t run = i;
        // Eight bytes at a time while none of them needs more than a copy.
        for (std::uint64_t w; run + 8 <= n; run += 8) {
            std::memcpy(&w, in + run, 8);
            if (!plain_word<Form>(w)) break;
        }
        while (run < n && classes[in[run]] == 0) ++run;
        if (run > i) {
            std::memcpy(p, in + i, run - i);
            p += run - i;
            i = run;
            if (i == n) break;
        }
        const unsigned char c = in[i];
        switch (classes[c]) {
        case 1:
            *p++ = '\\';
            switch (c) {
            case '\b': *p++ = 'b'; break;
            case '\t': *p++ = 't'; break;
            case '\n': *p++ = 'n'; break;
            case '\f': *p++ = 'f'; break;
            case '\r': *p++ = 'r'; break;
            default: *p++ = static_cast<char>(c); break;  // quotation mark, backslash
            }
            ++i;
            break;
        case 2:
            p = unicode_escape(p, c);
            ++i;
            break;
        default: {
            const std::size_t len = utility::text::utf8_length(text, i);
            if (len == 0) {
                if constexpr (Form == escapes::log) {
                    std::memcpy(p, "\xEF\xBF\xBD", 3);
                    p += 3;
                } else {
                    p = unicode_escape(p, 0xFFFD);
                }
                ++i;
            } else if (Form == escapes::script_safe && len == 3 && in[i] == 0xE2 && in[i + 1] == 0x80 &&
                       (in[i + 2] == 0xA8 || in[i + 2] == 0xA9)) {
                // U+2028 and U+2029 end a line inside a script that embeds the text.
                p = unicode_escape(p, in[i + 2] == 0xA8 ? 0x2028 : 0x2029);
                i += len;
            } else {
                std::memcpy(p, in + i, len);
                p += len;
                i += len;
            }
        }
        }
    }
    return p;
}

}  // namespace

char* write_escaped(char* out, std::string_view text, escapes form) noexcept {
    return form == escapes::log ? write<escapes::log>(out, text) : write<escapes::script_safe>(out, text);
}

void append_escaped(std::string& out, std::string_view text, escapes form) {
    const std::size_t used = out.size();
    out.resize(used + max_escaped_bytes * text.size());
    char* end = write_escaped(out.data() + used, text, form);
    out.resize(static_cast<std::size_t>(end - out.data()));
}

}  // namespace utility::json
