#include "platform/net/interfaces.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

namespace platform::net {

std::vector<std::array<std::uint8_t, 4>> ipv4_addresses() noexcept {
    std::vector<std::array<std::uint8_t, 4>> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    try {
        for (const ifaddrs* i = list; i; i = i->ifa_next) {
            if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
            // Operational status up: administratively up and with a working link.
            if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_RUNNING) == 0) continue;
            sockaddr_in sin;
            std::memcpy(&sin, i->ifa_addr, sizeof sin);
            std::array<std::uint8_t, 4> bytes;
            std::memcpy(bytes.data(), &sin.sin_addr.s_addr, 4);
            out.push_back(bytes);
        }
    } catch (...) {
        out.clear();
    }
    ::freeifaddrs(list);
    return out;
}

}  // namespace platform::net
