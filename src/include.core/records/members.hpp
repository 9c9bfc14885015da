#pragma once
// Whom a policy applies to: user names, directory groups and client addresses, from a policy's `members`.
#include <set>
#include <string>

#include "include.core/records/directory_group.hpp"
#include "include.core/utility/ip/ip.hpp"

namespace br::cfg {

struct members {
    std::set<std::string> user_names;  // byte order, case kept
    std::set<ldap1::group> user_groups;
    std::set<utility::ip::address_v4> ips_v4;
    std::set<utility::ip::address_v6> ips_v6;
    std::set<utility::ip::subnet_v4> subnets_v4;
    std::set<utility::ip::subnet_v6> subnets_v6;
    std::set<utility::ip::range_v4> ranges_v4;
    std::set<utility::ip::range_v6> ranges_v6;
};

}  // namespace br::cfg
