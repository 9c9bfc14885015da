#pragma once
// The address acls: single IPv4 and IPv6 addresses, inclusive ranges and prefix subnets, mixed in one
// acl line. `src` tests the client, `dst` the destinations of the phase.
#include <string>

#include "libs.core/adv/acl.hpp"
#include "libs.core/flt/httpb/addresses.hpp"

namespace adv {

class ip_acl : public acl {
public:
    // Tokens that are none of the forms are skipped. A subnet whose address reads but whose prefix
    // does not fit 32 bits throws boost::bad_lexical_cast.
    ip_acl(std::string name, const tokens& values);

    virtual bool contains_v4(const utility::ip::address_v4& a) const;
    virtual bool contains_v6(const utility::ip::address_v6& a) const;
    bool contains(const address& a) const;

    // Tried in this order: single addresses, ranges, subnets.
    httpb::exact_v4_set v4_addresses;
    httpb::exact_v6_set v6_addresses;
    httpb::range_v4_set v4_ranges;
    httpb::range_v6_set v6_ranges;
    httpb::subnet_v4_set v4_subnets;
    httpb::subnet_v6_set v6_subnets;
};

class src final : public ip_acl {
public:
    using ip_acl::ip_acl;
    bool holds(transaction& t) const override;
};

class dst final : public ip_acl {
public:
    using ip_acl::ip_acl;
    bool holds(transaction& t) const override;
};

}  // namespace adv
