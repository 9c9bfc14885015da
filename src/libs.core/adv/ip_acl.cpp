#include "libs.core/adv/ip_acl.hpp"

#include <map>

namespace adv {

ip_acl::ip_acl(std::string name, const tokens& values) : acl(std::move(name)) {
    namespace ip = utility::ip;
    const auto& parser = address_parser();
    std::map<ip::address_v4, std::string> v4;
    std::map<ip::address_v6, std::string> v6;
    std::map<ip::range_v4, std::string> r4;
    std::map<ip::range_v6, std::string> r6;
    std::map<ip::subnet_v4, std::string> s4;
    std::map<ip::subnet_v6, std::string> s6;
    for (const auto& token : values) {
        if (token.find('/') != std::string::npos) {
            ip::subnet_v4 a;
            ip::subnet_v6 b;
            if (parser.parse_v4_subnet(token, a))
                s4.insert_or_assign(a, token);
            else if (parser.parse_v6_subnet(token, b))
                s6.emplace(b, token);
        } else if (token.find('-') != std::string::npos) {
            ip::range_v4 a;
            ip::range_v6 b;
            if (parser.parse_v4_range(token, a))
                r4.emplace(a, token);
            else if (parser.parse_v6_range(token, b))
                r6.emplace(b, token);
        } else if (const auto a = parse_address(token); a.kind == address::family::v4) {
            v4.emplace(a.v4, token);
        } else if (a.kind == address::family::v6) {
            v6.emplace(a.v6, token);
        }
    }
    v4_addresses = httpb::exact_v4_set(v4);
    v6_addresses = httpb::exact_v6_set(v6);
    v4_ranges = httpb::range_v4_set(r4);
    v6_ranges = httpb::range_v6_set(r6);
    v4_subnets = httpb::subnet_v4_set(s4);
    v6_subnets = httpb::subnet_v6_set(s6);
}

bool ip_acl::contains_v4(const utility::ip::address_v4& a) const {
    return httpb::find_exact_v4(v4_addresses, a).found || httpb::find_range_v4(v4_ranges, a).found ||
           httpb::find_subnet_v4(v4_subnets, a).found;
}

bool ip_acl::contains_v6(const utility::ip::address_v6& a) const {
    return httpb::find_exact_v6(v6_addresses, a).found || httpb::find_range_v6(v6_ranges, a).found ||
           httpb::find_subnet_v6(v6_subnets, a).found;
}

bool ip_acl::contains(const address& a) const {
    switch (a.kind) {
        case address::family::v4: return contains_v4(a.v4);
        case address::family::v6: return contains_v6(a.v6);
        default: return false;
    }
}

bool src::holds(transaction& t) const { return contains(t.client()); }

bool dst::holds(transaction& t) const {
    for (const auto& a : t.destinations())
        if (contains(a)) return true;
    return false;
}

}  // namespace adv
