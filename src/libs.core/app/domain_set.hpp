#pragma once
// Exact domain names and "." suffixes, each with a value. Built once, then only read: lookups take no
// lock and allocate nothing but the answer's copies.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace app {

class domain_set {
public:
    struct result {
        bool found = false;
        std::string pattern;  // the key that matched
        std::string value;
    };
    // The stored pattern (lower case) and its value; what find answers.
    using entry = std::pair<const std::string, std::string>;

    // Lower-cases the pattern (ASCII). ".example.com" stores the suffix and the name example.com;
    // ".com" stores only the suffix; "." and "" store nothing. A key keeps the value it got first.
    void add(std::string_view pattern, std::string_view value);

    // The exact name, else the shortest stored suffix of the host that begins at a ".". A host is never
    // found through a suffix by its own whole text.
    result match(std::string_view host) const;
    // The same without copies: the matching entry, or null.
    const entry* find(std::string_view host) const;

    bool empty() const { return exact_.empty() && suffixes_.empty(); }
    std::size_t size() const { return exact_.size() + suffixes_.size(); }

private:
    struct hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    using table = std::unordered_map<std::string, std::string, hash, std::equal_to<>>;

    const entry* find_lower(std::string_view host) const;

    table exact_;
    table suffixes_;  // each key begins with "."
};

}  // namespace app
