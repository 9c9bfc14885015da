#pragma once
// A directory group a policy names, as the policy records and the directory look-ups both hold it.
#include <string>

namespace ldap1 {

// Groups are one and the same when their `dn` is, so an ordered set holds one group per `dn`.
struct group {
    std::string name;
    std::string dn;
    std::string sid;
    std::string rid;
    bool recursive = false;
};

inline bool operator<(const group& a, const group& b) { return a.dn < b.dn; }

}  // namespace ldap1
