#pragma once
// Whom a policy applies to: user names, directory groups and client addresses, from a policy's `members`.
#include <set>
#include <string>
#include <utility>

#include <boost/json/fwd.hpp>

#include "include.core/utility/ip/ip.hpp"
#include "libs.core/ldap/group.hpp"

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

struct members_loader {
    struct member {
        bool enable = false;
        std::string value;  // trimmed, never empty
    };

    static members load(const boost::json::value& value);
    static member load_member(const boost::json::value& value);
    static std::set<std::string> load_user_names(const boost::json::array& array);
    static std::pair<bool, ldap1::group> load_group(const boost::json::value& value);
    static std::set<ldap1::group> load_groups(const boost::json::array& array);
    static utility::ip::addresses load_local_addrs();

    // Each fails on the first enabled value that is none of its kind, naming the value.
    static utility::ip::addresses load_ips(const boost::json::array& array);
    static utility::ip::ranges load_ranges(const boost::json::array& array);
    static utility::ip::subnets load_subnets(const boost::json::array& array);
};

}  // namespace br::cfg
