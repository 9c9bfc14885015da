#pragma once
// The geo-IP engine: in which country an IP address lies, from the IPv4 and IPv6 country range tables
// (one range per line: start, end, country, further fields ignored; the two addresses as decimal
// numbers). A lookup answers the country of the range with the greatest start not above the address,
// when the address is not above that range's end (an address equal to a start answers that range
// whatever its end); otherwise the empty text.
//
// Built whole or not at all, and never changed afterwards: lookups take no lock.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "include.core/utility/ip/ip.hpp"
#include "include.core/utility/memory/large_table.hpp"

namespace geoip {

struct range4 {
    utility::ip::address_v4 start;
    utility::ip::address_v4 end;
    std::string country;
};

struct range6 {
    utility::ip::address_v6 start;  // scope id 0
    utility::ip::address_v6 end;
    std::string country;
};

template <typename T>
using table = std::vector<T, utility::large_table_allocator<T>>;
using rows4 = table<range4>;
using rows6 = table<range6>;

class engine {
public:
    // The country of an address text (dotted IPv4, or IPv6 with an optional scope); empty when no range
    // covers it. A text that is no address throws std::invalid_argument.
    virtual std::string lookup(std::string_view address) const = 0;
    virtual ~engine() = default;
};

class engine1 final : public engine {
public:
    // Of two rows with one start the earlier stands.
    engine1(const rows4& v4, const rows6& v6);
    std::string lookup(std::string_view address) const override;

    std::string lookup4(std::uint32_t address) const;
    // The scope id orders an address after the unscoped one with the same bytes, as the tables' rows
    // (all unscoped) compare with it.
    std::string lookup6(unsigned __int128 address, bool scoped) const;

private:
    // Sorted by start, one row per start; the countries are indices into `countries_`.
    table<std::uint32_t> starts4_;
    table<std::uint32_t> ends4_;
    table<std::uint32_t> country4_;
    table<unsigned __int128> starts6_;
    table<unsigned __int128> ends6_;
    table<std::uint32_t> country6_;
    std::vector<std::string> countries_;
};

// One line of either table. False for a line that is passed over (empty, or fewer than four fields);
// throws on a malformed number.
bool parse_line4(std::string_view line, range4& out);
bool parse_line6(std::string_view line, range6& out);

// A decimal number below 2^128 as the IPv6 address of those 16 bytes, most significant first.
utility::ip::address_v6 decimal_to_v6(std::string_view field);

// Every line of a table, in file order; throws on a malformed number or when the file cannot be read
// (with `name`, "db4" or "db6", in the text).
rows4 load_db4(const std::string& path);
rows6 load_db6(const std::string& path);

struct factory {
    static std::shared_ptr<engine> get_engine(const std::string& db4, const std::string& db6);
};

}  // namespace geoip
