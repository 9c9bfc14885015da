#include "libs.core/html/references.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace html {

namespace {

struct named_reference {
    std::string_view name;
    char32_t first;
    char32_t second;
};

constexpr named_reference named_references[] = {
#include "libs.core/html/named_references.inc"
};

constexpr std::size_t longest_name = 32;

// What the tokenizer makes of numeric references to 0x80-0x9F (the windows-1252 characters); 0 where
// the code point stays.
constexpr std::array<char16_t, 32> c1_replacements = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

constexpr bool ascii_alnum(char16_t c) {
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

int hex_value(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

void append(std::u16string& out, char32_t c) {
    if (c < 0x10000) {
        out.push_back(static_cast<char16_t>(c));
        return;
    }
    c -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
}

const named_reference* find_name(std::string_view name) {
    const auto* begin = std::begin(named_references);
    const auto* end = std::end(named_references);
    const auto* at = std::lower_bound(begin, end, name, [](const named_reference& r, std::string_view n) { return r.name < n; });
    return at != end && at->name == name ? at : nullptr;
}

// A numeric reference after "&#" at `i`; false (nothing consumed) when no digit follows.
bool numeric(std::u16string_view text, std::size_t& i, std::u16string& out) {
    std::size_t k = i;
    const bool hex = k < text.size() && (text[k] == u'x' || text[k] == u'X');
    if (hex) ++k;
    const std::size_t digits_from = k;
    std::uint32_t value = 0;
    bool too_large = false;
    for (; k < text.size(); ++k) {
        const int d = hex ? hex_value(text[k]) : (text[k] >= u'0' && text[k] <= u'9' ? text[k] - u'0' : -1);
        if (d < 0) break;
        value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
        if (value > 0x10FFFF) {
            too_large = true;
            value = 0x110000;  // stays past Unicode whatever follows
        }
    }
    if (k == digits_from) return false;
    if (k < text.size() && text[k] == u';') ++k;
    i = k;
    char32_t c = too_large ? 0xFFFD : value;
    if (c == 0 || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c >= 0x80 && c <= 0x9F && c1_replacements[c - 0x80] != 0) c = c1_replacements[c - 0x80];
    append(out, c);
    return true;
}

}  // namespace

std::u16string decode_references(std::u16string_view text, reference_context context) {
    if (text.find(u'&') == std::u16string_view::npos) return std::u16string(text);
    std::u16string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const char16_t c = text[i++];
        if (c != u'&') {
            out.push_back(c);
            continue;
        }
        if (i < text.size() && text[i] == u'#') {
            std::size_t k = i + 1;
            if (numeric(text, k, out)) {
                i = k;
                continue;
            }
            out.push_back(u'&');
            continue;
        }
        // The longest name of the table that the text starts with.
        std::string name;
        for (std::size_t k = i; k < text.size() && name.size() < longest_name; ++k) {
            const char16_t n = text[k];
            if (!ascii_alnum(n) && n != u';') break;
            name.push_back(static_cast<char>(n));
            if (n == u';') break;
        }
        const named_reference* found = nullptr;
        while (!name.empty() && !(found = find_name(name))) name.pop_back();
        if (!found) {
            out.push_back(u'&');
            continue;
        }
        const std::size_t after = i + name.size();
        if (context == reference_context::attribute && name.back() != ';' && after < text.size() &&
            (text[after] == u'=' || ascii_alnum(text[after]))) {
            out.push_back(u'&');
            continue;
        }
        append(out, found->first);
        if (found->second) append(out, found->second);
        i = after;
    }
    return out;
}

}  // namespace html
