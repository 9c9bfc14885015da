#pragma once
// The header list of every HTTP head and the exception type of the HTTP protocol code.
//
// Field lines are parsed strictly (RFC 9112), so that no two readers see different fields: obs-fold, white space before the colon, a
// field name that is not an RFC 9110 token, a line without a colon and control characters in a value
// are refused with `http::protocol_error`. Fields with an empty value are kept: they may frame a
// message (an empty Content-Length) and are forwarded as they came.
// Error texts never repeat a field's value (it may carry credentials); they name the line number.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "include.core/utility/text/text.hpp"

namespace http {

// The exception of the protocol code: a runtime error built from one message text.
class protocol_error : public std::runtime_error {
public:
    explicit protocol_error(const std::string& message) : std::runtime_error(message) {}
    explicit protocol_error(const char* message) : std::runtime_error(message) {}
};

namespace detail {

// The ASCII case rules of the whole tree (the classic locale folds only A-Z / a-z).
using utility::text::ascii_lower;
using utility::text::ascii_upper;
using utility::text::iequals;
using utility::text::istarts_with;
using utility::text::to_lower;
// The Conventions' white space: space, tab, LF, VT, FF, CR.
using utility::text::is_space;

inline constexpr std::string_view trim(std::string_view s) noexcept {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// RFC 9110 tchar.
inline constexpr bool is_tchar(char c) noexcept {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-':
    case '.': case '^': case '_': case '`': case '|': case '~':
        return true;
    default:
        return false;
    }
}

inline constexpr bool is_token(std::string_view s) noexcept {
    if (s.empty()) return false;
    for (char c : s)
        if (!is_tchar(c)) return false;
    return true;
}

// A control character other than horizontal tab (0x00-0x08, 0x0A-0x1F, 0x7F).
inline constexpr bool is_ctl_not_tab(char c) noexcept {
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7F;
}

}  // namespace detail

// One header field.
struct header {
    std::string name;
    std::string value;

    friend bool operator==(const header&, const header&) = default;
};

// Ordered list of header fields: arrival order, duplicates kept, names compared ignoring ASCII case.
class headers {
public:
    using container = std::vector<header>;
    using iterator = container::iterator;
    using const_iterator = container::const_iterator;

    headers() = default;
    headers(std::initializer_list<header> init) : fields_(init) {}

    // The first matching field's value into `value`; false (value untouched) when none matches.
    bool get(std::string_view name, std::string& value) const {
        for (const auto& f : fields_)
            if (detail::iequals(f.name, name)) {
                value = f.value;
                return true;
            }
        return false;
    }

    // Pointer to the first matching value, null when none matches.
    const std::string* find(std::string_view name) const noexcept {
        for (const auto& f : fields_)
            if (detail::iequals(f.name, name)) return &f.value;
        return nullptr;
    }

    bool contains(std::string_view name) const noexcept { return find(name) != nullptr; }

    // Number of fields whose name matches.
    std::size_t count(std::string_view name) const noexcept {
        std::size_t n = 0;
        for (const auto& f : fields_)
            if (detail::iequals(f.name, name)) ++n;
        return n;
    }

    // Every matching value, in list order.
    std::vector<std::string> get_all(std::string_view name) const {
        std::vector<std::string> out;
        for (const auto& f : fields_)
            if (detail::iequals(f.name, name)) out.push_back(f.value);
        return out;
    }

    // Replaces the first match's value (its stored name stays), else appends {name, value}.
    void set(std::string_view name, std::string_view value) {
        for (auto& f : fields_)
            if (detail::iequals(f.name, name)) {
                f.value.assign(value);
                return;
            }
        fields_.push_back(header{std::string(name), std::string(value)});
    }

    // As set, the value's text moved into the field rather than copied.
    void set_moved(std::string_view name, std::string value) {
        for (auto& f : fields_)
            if (detail::iequals(f.name, name)) {
                f.value = std::move(value);
                return;
            }
        fields_.push_back(header{std::string(name), std::move(value)});
    }

    // Appends a field without looking for an existing one.
    void add(std::string_view name, std::string_view value) {
        fields_.push_back(header{std::string(name), std::string(value)});
    }

    // Removes every matching field; the others keep their order.
    void remove(std::string_view name) {
        std::erase_if(fields_, [&](const header& f) { return detail::iequals(f.name, name); });
    }

    // Removes every field `drop` picks, in one pass; the others keep their order.
    template <typename Pick>
    void remove_if(Pick drop) {
        std::erase_if(fields_, drop);
    }

    // Appends one field per line (strict RFC 9112 field lines).
    // Empty lines are skipped; a field whose value is empty after trimming is kept.
    // Throws http::protocol_error for obs-fold, white space before ":", a non-token name,
    // a line without ":" and a value holding a control character other than tab.
    template <typename Range>
    void append_lines(const Range& lines) {
        std::size_t index = 0;
        for (const auto& line : lines) {
            ++index;
            append_line(std::string_view(line), index);
        }
    }

    // One field line; `index` only numbers the line in error texts.
    void append_line(std::string_view line, std::size_t index = 1) {
        if (line.empty()) return;
        auto where = [&] { return " (header line " + std::to_string(index) + ")"; };
        if (line.front() == ' ' || line.front() == '\t')
            throw protocol_error("headers::append_lines - obsolete line folding is not allowed" + where());
        auto colon = line.find(':');
        if (colon == std::string_view::npos)
            throw protocol_error("headers::append_lines - header line has no colon" + where());
        std::string_view name = line.substr(0, colon);
        if (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
            throw protocol_error("headers::append_lines - white space before colon" + where());
        if (!detail::is_token(name))
            throw protocol_error("headers::append_lines - header name is not a token" + where());
        std::string_view value = line.substr(colon + 1);
        for (char c : value)
            if (detail::is_ctl_not_tab(c))
                throw protocol_error("headers::append_lines - header value holds a control character" + where());
        value = detail::trim(value);
        fields_.push_back(header{std::string(name), std::string(value)});
    }

    std::size_t size() const noexcept { return fields_.size(); }
    void reserve(std::size_t n) { fields_.reserve(n); }
    // Drops the fields from position `n` on.
    void truncate(std::size_t n) {
        if (n < fields_.size()) fields_.erase(fields_.begin() + static_cast<container::difference_type>(n), fields_.end());
    }
    bool empty() const noexcept { return fields_.empty(); }
    void clear() noexcept { fields_.clear(); }
    iterator begin() noexcept { return fields_.begin(); }
    iterator end() noexcept { return fields_.end(); }
    const_iterator begin() const noexcept { return fields_.begin(); }
    const_iterator end() const noexcept { return fields_.end(); }
    const header& operator[](std::size_t i) const { return fields_[i]; }
    header& operator[](std::size_t i) { return fields_[i]; }
    const container& fields() const noexcept { return fields_; }

    friend bool operator==(const headers&, const headers&) = default;

private:
    container fields_;
};

}  // namespace http
