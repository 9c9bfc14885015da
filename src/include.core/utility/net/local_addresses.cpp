#include "include.core/utility/net/local_addresses.hpp"

#include "platform/net/interfaces.hpp"

namespace utility::net {

std::set<ip::address_v4> local_addresses() {
    std::set<ip::address_v4> out;
    for (const auto& bytes : platform::net::ipv4_addresses()) out.insert(ip::address_v4(bytes));
    return out;
}

}  // namespace utility::net
