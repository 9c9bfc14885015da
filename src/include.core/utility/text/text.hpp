#pragma once
// Small text helpers shared by the proxy and the background programs. Only ASCII letters change
// case, so the process locale never changes what a loaded value is or which names match. The
// comparisons run per header field and per host: they stay inline.
#include <string>
#include <string_view>

namespace utility::text {

constexpr char ascii_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ascii_upper(char c) noexcept { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
// The value of one hexadecimal digit, either case; -1 for any other character.
constexpr int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

inline void ascii_lower_in_place(std::string& s) noexcept {
    for (auto& c : s) c = ascii_lower(c);
}

inline void ascii_upper_in_place(std::string& s) noexcept {
    for (auto& c : s) c = ascii_upper(c);
}

// Same length and equal once ASCII letters are folded.
constexpr bool iequals(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

constexpr bool istarts_with(std::string_view text, std::string_view prefix) noexcept {
    return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

constexpr bool iends_with(std::string_view text, std::string_view suffix) noexcept {
    return text.size() >= suffix.size() && iequals(text.substr(text.size() - suffix.size()), suffix);
}

// Whether `needle` stands anywhere in `text`, ASCII letters folded; an empty needle always does.
constexpr bool icontains(std::string_view text, std::string_view needle) noexcept {
    for (std::size_t i = 0; i + needle.size() <= text.size(); ++i)
        if (iequals(text.substr(i, needle.size()), needle)) return true;
    return false;
}

// The white space of the classic locale: space, tab, line feed, vertical tab, form feed, carriage return.
constexpr bool is_space(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

inline std::string trim(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && is_space(s[b])) ++b;
    while (e > b && is_space(s[e - 1])) --e;
    return std::string(s.substr(b, e - b));
}

inline std::string ascii_lower(std::string s) {
    ascii_lower_in_place(s);
    return s;
}

// The lower-cased copy of a view.
inline std::string to_lower(std::string_view s) { return ascii_lower(std::string(s)); }

// The ASCII-lower-cased copy of a text for one look-up, in a buffer of its own: short texts (hosts,
// application names) need no allocation.
class lowered {
public:
    explicit lowered(std::string_view s) {
        char* out = small_;
        if (s.size() > sizeof small_) {
            big_.resize(s.size());
            out = big_.data();
        }
        for (std::size_t i = 0; i < s.size(); ++i) out[i] = ascii_lower(s[i]);
        text_ = std::string_view(out, s.size());
    }
    lowered(const lowered&) = delete;
    lowered& operator=(const lowered&) = delete;
    std::string_view text() const noexcept { return text_; }

private:
    char small_[256];
    std::string big_;
    std::string_view text_;
};

inline std::string ascii_upper(std::string s) {
    ascii_upper_in_place(s);
    return s;
}

}  // namespace utility::text
