#pragma once
// The texts a directory look-up is made of: search filters, controller URIs and the bind identity.
// Pure functions, so every byte of them can be checked without a directory.
#include <string>
#include <string_view>
#include <vector>

#include "include.core/records/directory_group.hpp"

namespace ldap1 {

// The question of a look-up: the full user name and the name before its last "@".
struct user {
    std::string name;
    std::string name_stripped;
};

// A user name as the group step asks it: `name_stripped` is the part before the last "@".
user user_of(const std::string& name);

// RFC 4515 escaping of one assertion value: NUL, "(", ")", "*" and "\" become "\" and two hex digits.
std::string escape_value(std::string_view value);

// (|(userPrincipalName=<name>)(sAMAccountName=<name_stripped>))
std::string user_filter(const user& who);

// The filter that finds the user when they belong to the group: through memberOf (the in-chain rule
// when the group is recursive) or, when the group has a rid, through primaryGroupId.
std::string search_filter(const user& who, const group& g);

// "ldap://host:port" (type 0) or "ldaps://host:port" (type 2); an IPv6 address goes in brackets.
std::string construct_uri(int connection_type, const std::string& address, long long port);

// A bind user split at its "@"s: one "@" gives user and domain, none or several give the first part alone.
struct bind_identity {
    std::string user;
    std::string domain;
    bool has_domain = false;

    // The Kerberos realm: the domain upper-cased; empty for the default realm.
    std::string realm() const;
    // What a failed bind names as the domain: the domain, or "<not available>".
    std::string domain_text() const;
};
bind_identity split_bind_user(const std::string& bind_user);

// The attribute list of a search must be non-empty and hold only the attributes look-ups use.
void check_attributes(const std::string& filter, const std::vector<std::string>& attributes);

// What a search result code means.
enum class search_outcome { entries, empty, timeout, failed };
search_outcome classify_search(int code);

}  // namespace ldap1
