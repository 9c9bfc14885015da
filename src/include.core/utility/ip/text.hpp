#pragma once
// The text of an address, as Asio (inet_ntop) writes it. Every connection's addresses are written a
// few times (access log, policy choice, connection id), and inet_ntop formats IPv4 through sprintf:
// IPv4 is written here directly.
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/ip/address.hpp>

namespace utility::ip {

// Dotted-quad decimal of an IPv4 address held as a number, most significant byte first.
inline std::string dotted_quad(std::uint32_t v) {
    char out[15];
    std::size_t n = 0;
    for (int shift = 24; shift >= 0; shift -= 8) {
        if (shift != 24) out[n++] = '.';
        const unsigned b = (v >> shift) & 0xFF;
        if (b >= 100) out[n++] = static_cast<char>('0' + b / 100);
        if (b >= 10) out[n++] = static_cast<char>('0' + b / 10 % 10);
        out[n++] = static_cast<char>('0' + b % 10);
    }
    return std::string(out, n);
}

inline std::string text_of(const boost::asio::ip::address_v4& a) { return dotted_quad(a.to_uint()); }

inline std::string text_of(const boost::asio::ip::address& a) { return a.is_v4() ? text_of(a.to_v4()) : a.to_string(); }

}  // namespace utility::ip
