#pragma once
// The text of an address, as Asio (inet_ntop) writes it. Every connection's addresses are written a
// few times (access log, policy choice, connection id), and inet_ntop formats IPv4 through sprintf:
// IPv4 is written here directly.
#include <cstddef>
#include <string>

#include <boost/asio/ip/address.hpp>

namespace utility::ip {

inline std::string text_of(const boost::asio::ip::address_v4& a) {
    const auto bytes = a.to_bytes();
    char out[15];
    std::size_t n = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) out[n++] = '.';
        const unsigned v = bytes[i];
        if (v >= 100) out[n++] = static_cast<char>('0' + v / 100);
        if (v >= 10) out[n++] = static_cast<char>('0' + v / 10 % 10);
        out[n++] = static_cast<char>('0' + v % 10);
    }
    return std::string(out, n);
}

inline std::string text_of(const boost::asio::ip::address& a) { return a.is_v4() ? text_of(a.to_v4()) : a.to_string(); }

}  // namespace utility::ip
