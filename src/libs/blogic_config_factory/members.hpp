#pragma once
// The loader of a policy's `members`: user names, directory groups and client addresses.
#include <set>
#include <string>
#include <utility>

#include <boost/json/fwd.hpp>

#include "include.core/records/members.hpp"
#include "include.core/utility/ip/ip.hpp"

namespace br::cfg {

struct members_loader {
    struct member {
        bool enable = false;
        std::string value;  // trimmed, never empty
        const boost::json::value* source = nullptr;  // the "value" key's, for a check to name its place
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
