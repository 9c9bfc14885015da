#pragma once
// Addresses, ranges and subnets written as text in the configuration files, as typed, ordered values.
#include <memory>
#include <set>
#include <string_view>
#include <tuple>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

namespace utility::ip {

// Ordered by the 32-bit value in host order (9.0.0.1 before 10.0.0.0).
using address_v4 = boost::asio::ip::address_v4;
// Sixteen bytes and a scope id; ordered by the bytes as unsigned values, then by scope id.
using address_v6 = boost::asio::ip::address_v6;

struct range_v4 {
    address_v4 from;
    address_v4 to;  // never below from
};

struct range_v6 {
    address_v6 from;
    address_v6 to;
};

// The address is kept as written: host bits are not cleared.
struct subnet_v4 {
    address_v4 address;
    std::uint32_t prefix = 0;  // 0..32
};

struct subnet_v6 {
    address_v6 address;
    std::uint32_t prefix = 0;  // 0..128
};

inline bool operator<(const range_v4& a, const range_v4& b) { return std::tie(a.from, a.to) < std::tie(b.from, b.to); }
inline bool operator<(const range_v6& a, const range_v6& b) { return std::tie(a.from, a.to) < std::tie(b.from, b.to); }
inline bool operator<(const subnet_v4& a, const subnet_v4& b) {
    return std::tie(a.address, a.prefix) < std::tie(b.address, b.prefix);
}
inline bool operator<(const subnet_v6& a, const subnet_v6& b) {
    return std::tie(a.address, a.prefix) < std::tie(b.address, b.prefix);
}
inline bool operator==(const range_v4& a, const range_v4& b) { return a.from == b.from && a.to == b.to; }
inline bool operator==(const range_v6& a, const range_v6& b) { return a.from == b.from && a.to == b.to; }
inline bool operator==(const subnet_v4& a, const subnet_v4& b) { return a.address == b.address && a.prefix == b.prefix; }
inline bool operator==(const subnet_v6& a, const subnet_v6& b) { return a.address == b.address && a.prefix == b.prefix; }

struct addresses {
    std::set<address_v4> v4;
    std::set<address_v6> v6;
};

struct ranges {
    std::set<range_v4> v4;
    std::set<range_v6> v6;
};

struct subnets {
    std::set<subnet_v4> v4;
    std::set<subnet_v6> v6;
};

// The platform's text-to-address conversions. IPv4 takes dotted-quad decimal text; IPv6 takes the
// standard forms, optionally followed by "%" and a decimal scope id. A text holding a NUL is refused.
bool convert_v4(std::string_view text, address_v4& out);
bool convert_v6(std::string_view text, address_v6& out);

// The five address patterns, compiled once per parser; every use is a full match of the whole text.
// The IPv6 patterns admit letters, digits, underscore and colon only. A parser may be shared between
// threads: matching never changes it.
class parser {
public:
    parser();
    ~parser();
    parser(const parser&) = delete;
    parser& operator=(const parser&) = delete;

    // Whole text of the form digits.digits.digits.digits.
    bool is_v4(std::string_view text) const;

    // Each returns false for a text that does not fit; `out` is meaningful only after true.
    bool parse_v4_range(std::string_view text, range_v4& out) const;
    bool parse_v6_range(std::string_view text, range_v6& out) const;
    // A prefix of more digits than fit 32 bits throws boost::bad_lexical_cast.
    bool parse_v4_subnet(std::string_view text, subnet_v4& out) const;
    bool parse_v6_subnet(std::string_view text, subnet_v6& out) const;

private:
    struct patterns;
    std::unique_ptr<const patterns> patterns_;
};

bool parse_v4(const parser& p, std::string_view text, address_v4& out);

}  // namespace utility::ip
