#pragma once
// The machine's own addresses, from the interface list of the system (getifaddrs).
#include <array>
#include <cstdint>
#include <vector>

namespace platform::net {

// The IPv4 unicast addresses of every interface that is up and running, in network byte order,
// in the order the system lists them. An enumeration that fails gives an empty list.
std::vector<std::array<std::uint8_t, 4>> ipv4_addresses() noexcept;

}  // namespace platform::net
