#pragma once
// Small text helpers of the configuration loaders. Only ASCII letters change case, so the process
// locale never changes what a loaded value is.
#include <string>
#include <string_view>

namespace utility::text {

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
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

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
        for (std::size_t i = 0; i < s.size(); ++i) {
            const char c = s[i];
            out[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        }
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
    for (auto& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

}  // namespace utility::text
