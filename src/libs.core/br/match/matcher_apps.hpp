#pragma once
// Application entries ("list/app", "list/*", "*/app" or "app") matched against a request's
// application identifier ("list/app"). Each entry carries a value of the caller's choosing
// (exclusion flags, or nothing). Immutable once filled; lookups take no lock.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace match {

class matcher_apps {
public:
    using value_type = std::uint32_t;

    // Sorts one entry into the maps; the first value of a duplicate stays. Throws
    // "match::matcher_apps - app spec is incorrect, must be list/app" for more than one "/", and
    // "match::matcher_apps - either app or list is empty in spec" for an empty side.
    void add(std::string_view spec, value_type value);

    // The value of the entry the identifier matches: the whole identifier, then its list, then
    // its application (a bare identifier is an application name). False for no match and for an
    // identifier with more than one "/". `description`, when given, gets what matched: "exact <id>",
    // "anyapp <list>" (list/*), "anylist <app>" (*/app) or "exact old style <id>" (a bare name).
    bool find(std::string_view app, value_type& value, std::string* description = nullptr) const;

    bool empty() const { return exact_.empty() && by_app_.empty() && by_list_.empty(); }

private:
    struct hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    using map = std::unordered_map<std::string, value_type, hash, std::equal_to<>>;

    static bool find_in(const map& m, std::string_view key, value_type& value);

    map exact_;    // list and application
    map by_app_;   // an application in any list
    map by_list_;  // any application of a list
};

}  // namespace match
