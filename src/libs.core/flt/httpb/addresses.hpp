#pragma once
// Sets of destination addresses with the texts they were configured as, and their finders. Each set is
// built once from the ordered map a rule loader fills and then only read; a finder answers the entry
// that comes first in the map's order among those that cover the address, without walking the set.
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "include.core/utility/ip/ip.hpp"

namespace httpb {

// What a finder answers; `text` points into the set.
struct hit {
    bool found = false;
    std::string_view text;
};

// An IPv6 address as the sets order it: the sixteen bytes as unsigned values, then the scope id.
struct v6_value {
    std::array<unsigned char, 16> bytes{};
    std::uint32_t scope = 0;
    friend auto operator<=>(const v6_value&, const v6_value&) = default;
};
v6_value value_of(const utility::ip::address_v6& a);

class exact_v4_set {
public:
    exact_v4_set() = default;
    explicit exact_v4_set(const std::map<utility::ip::address_v4, std::string>& entries);
    hit find(std::uint32_t address) const;  // host byte order
    bool empty() const { return entries_.empty(); }

private:
    std::vector<std::pair<std::uint32_t, std::string>> entries_;  // ascending
};

class exact_v6_set {
public:
    exact_v6_set() = default;
    explicit exact_v6_set(const std::map<utility::ip::address_v6, std::string>& entries);
    hit find(const v6_value& address) const;  // equal bytes and equal scope id
    bool empty() const { return entries_.empty(); }

private:
    std::vector<std::pair<v6_value, std::string>> entries_;
};

// Ranges ordered by from, then to. The first covering range in that order is the one with the lowest
// index whose `to` reaches the address: a running maximum of `to` finds it by binary search.
class range_v4_set {
public:
    range_v4_set() = default;
    // Throws for a range whose to lies before its from.
    explicit range_v4_set(const std::map<utility::ip::range_v4, std::string>& entries);
    hit find(std::uint32_t address) const;
    bool empty() const { return entries_.empty(); }

private:
    struct entry {
        std::uint32_t from, to, reach;  // reach: the largest `to` up to this entry
        std::string text;
    };
    std::vector<entry> entries_;
};

class range_v6_set {
public:
    range_v6_set() = default;
    explicit range_v6_set(const std::map<utility::ip::range_v6, std::string>& entries);
    hit find(const v6_value& address) const;  // bytes first, the scope id only between equal bytes
    bool empty() const { return entries_.empty(); }

private:
    struct entry {
        v6_value from, to, reach;
        std::string text;
    };
    std::vector<entry> entries_;
};

// Subnets keyed by {network, mask}, the network being the address with its host bits cleared; of two
// entries with one key the later keeps its text. The covering entry first in key order is the one with
// the shortest prefix, so the lengths present are tried in ascending order.
class subnet_v4_set {
public:
    subnet_v4_set() = default;
    explicit subnet_v4_set(const std::map<utility::ip::subnet_v4, std::string>& entries);
    hit find(std::uint32_t address) const;
    bool empty() const { return table_.empty(); }

private:
    std::unordered_map<std::uint64_t, std::string> table_;  // prefix << 32 | network
    std::vector<std::uint32_t> prefixes_;                   // ascending
};

// Subnets kept as configured {address, scope id, prefix}; the first prefix bits of an address decide,
// the scope id is not compared. For each prefix length present, the entries that share its leading
// bits are one bucket holding the entry of that bucket first in key order; the answer is the first in
// key order of the buckets the address falls into.
class subnet_v6_set {
public:
    subnet_v6_set() = default;
    explicit subnet_v6_set(const std::map<utility::ip::subnet_v6, std::string>& entries);
    hit find(const v6_value& address) const;
    bool empty() const { return buckets_.empty(); }

private:
    struct bucket_key {
        std::array<unsigned char, 16> network{};
        std::uint32_t prefix = 0;
        friend bool operator==(const bucket_key&, const bucket_key&) = default;
    };
    struct bucket_hash {
        std::size_t operator()(const bucket_key& k) const noexcept;
    };
    struct entry {
        v6_value address;
        std::uint32_t prefix = 0;
        std::string text;
    };
    std::unordered_map<bucket_key, entry, bucket_hash> buckets_;
    std::vector<std::uint32_t> prefixes_;
};

// The finders of the engine, also used by the address access lists of the advanced rules.
hit find_exact_v4(const exact_v4_set& set, const utility::ip::address_v4& address);
hit find_exact_v6(const exact_v6_set& set, const utility::ip::address_v6& address);
hit find_range_v4(const range_v4_set& set, const utility::ip::address_v4& address);
hit find_range_v6(const range_v6_set& set, const utility::ip::address_v6& address);
hit find_subnet_v4(const subnet_v4_set& set, const utility::ip::address_v4& address);
hit find_subnet_v6(const subnet_v6_set& set, const utility::ip::address_v6& address);

}  // namespace httpb
