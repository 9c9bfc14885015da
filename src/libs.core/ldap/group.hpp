#pragma once
#include <string>

namespace ldap1 {

// A directory group a policy names. Groups are one and the same when their `dn` is, so an ordered set
// holds one group per `dn`.
struct group {
    std::string name;
    std::string dn;
    std::string sid;
    std::string rid;
    bool recursive = false;
};

inline bool operator<(const group& a, const group& b) { return a.dn < b.dn; }

}  // namespace ldap1
