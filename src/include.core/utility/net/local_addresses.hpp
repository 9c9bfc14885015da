#pragma once
#include <set>

#include "include.core/utility/ip/ip.hpp"

namespace utility::net {

// The IPv4 addresses of the machine's interfaces that are up; never fails, may be empty.
std::set<ip::address_v4> local_addresses();

}  // namespace utility::net
