#include "libs.core/flt/httpb/addresses.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <tuple>

namespace httpb {

namespace {

std::uint32_t mask_v4(std::uint32_t prefix) { return prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix); }

std::array<unsigned char, 16> mask_v6(std::array<unsigned char, 16> b, std::uint32_t prefix) {
    for (std::uint32_t i = 0; i < 16; ++i) {
        const std::uint32_t first = i * 8;
        if (prefix >= first + 8) continue;
        b[i] = prefix <= first ? 0 : static_cast<unsigned char>(b[i] & (0xFF << (8 - (prefix - first))));
    }
    return b;
}

[[noreturn]] void invalid_range() {
    throw std::runtime_error("matcher_range::append - cannot append invalid range, from must be <= to");
}

template <typename Entries, typename Value>
hit find_range(const Entries& entries, const Value& address) {
    const auto it = std::partition_point(entries.begin(), entries.end(), [&](const auto& e) { return e.reach < address; });
    if (it == entries.end() || address < it->from) return {};
    return {true, it->text};
}

}  // namespace

v6_value value_of(const utility::ip::address_v6& a) {
    return {a.to_bytes(), static_cast<std::uint32_t>(a.scope_id())};
}

exact_v4_set::exact_v4_set(const std::map<utility::ip::address_v4, std::string>& entries) {
    entries_.reserve(entries.size());
    for (const auto& [address, text] : entries) entries_.emplace_back(address.to_uint(), text);
}

hit exact_v4_set::find(std::uint32_t address) const {
    const auto it = std::lower_bound(entries_.begin(), entries_.end(), address,
                                     [](const auto& e, std::uint32_t a) { return e.first < a; });
    if (it == entries_.end() || it->first != address) return {};
    return {true, it->second};
}

exact_v6_set::exact_v6_set(const std::map<utility::ip::address_v6, std::string>& entries) {
    entries_.reserve(entries.size());
    for (const auto& [address, text] : entries) entries_.emplace_back(value_of(address), text);
}

hit exact_v6_set::find(const v6_value& address) const {
    const auto it = std::lower_bound(entries_.begin(), entries_.end(), address,
                                     [](const auto& e, const v6_value& a) { return e.first < a; });
    if (it == entries_.end() || it->first != address) return {};
    return {true, it->second};
}

range_v4_set::range_v4_set(const std::map<utility::ip::range_v4, std::string>& entries) {
    entries_.reserve(entries.size());
    std::uint32_t reach = 0;
    for (const auto& [range, text] : entries) {
        const auto from = range.from.to_uint(), to = range.to.to_uint();
        if (to < from) invalid_range();
        reach = entries_.empty() ? to : std::max(reach, to);
        entries_.push_back({from, to, reach, text});
    }
}

hit range_v4_set::find(std::uint32_t address) const { return find_range(entries_, address); }

range_v6_set::range_v6_set(const std::map<utility::ip::range_v6, std::string>& entries) {
    entries_.reserve(entries.size());
    v6_value reach;
    for (const auto& [range, text] : entries) {
        const auto from = value_of(range.from), to = value_of(range.to);
        if (to < from) invalid_range();
        reach = entries_.empty() ? to : std::max(reach, to);
        entries_.push_back({from, to, reach, text});
    }
}

hit range_v6_set::find(const v6_value& address) const { return find_range(entries_, address); }

subnet_v4_set::subnet_v4_set(const std::map<utility::ip::subnet_v4, std::string>& entries) {
    std::array<bool, 33> present{};
    for (const auto& [subnet, text] : entries) {
        const auto prefix = std::min<std::uint32_t>(subnet.prefix, 32);
        const auto network = subnet.address.to_uint() & mask_v4(prefix);
        table_.insert_or_assign(static_cast<std::uint64_t>(prefix) << 32 | network, text);
        present[prefix] = true;
    }
    for (std::uint32_t p = 0; p <= 32; ++p)
        if (present[p]) prefixes_.push_back(p);
}

hit subnet_v4_set::find(std::uint32_t address) const {
    for (const auto p : prefixes_) {
        const auto it = table_.find(static_cast<std::uint64_t>(p) << 32 | (address & mask_v4(p)));
        if (it != table_.end()) return {true, it->second};
    }
    return {};
}

std::size_t subnet_v6_set::bucket_hash::operator()(const bucket_key& k) const noexcept {
    std::uint64_t a, b;
    std::memcpy(&a, k.network.data(), 8);
    std::memcpy(&b, k.network.data() + 8, 8);
    std::uint64_t h = (a ^ (static_cast<std::uint64_t>(k.prefix) << 56)) * 0x9E3779B97F4A7C15ull;
    h ^= b + 0x7F4A7C159E3779B9ull + (h << 6) + (h >> 2);
    return static_cast<std::size_t>(h ^ (h >> 31));
}

subnet_v6_set::subnet_v6_set(const std::map<utility::ip::subnet_v6, std::string>& entries) {
    std::array<bool, 129> present{};
    // The map is in key order, so the first entry to reach a bucket is the bucket's first.
    for (const auto& [subnet, text] : entries) {
        const auto prefix = std::min<std::uint32_t>(subnet.prefix, 128);
        const auto address = value_of(subnet.address);
        buckets_.try_emplace(bucket_key{mask_v6(address.bytes, prefix), prefix}, entry{address, subnet.prefix, text});
        present[prefix] = true;
    }
    for (std::uint32_t p = 0; p <= 128; ++p)
        if (present[p]) prefixes_.push_back(p);
}

hit subnet_v6_set::find(const v6_value& address) const {
    const entry* best = nullptr;
    for (const auto p : prefixes_) {
        const auto it = buckets_.find(bucket_key{mask_v6(address.bytes, p), p});
        if (it == buckets_.end()) continue;
        const entry& e = it->second;
        if (!best || std::tie(e.address, e.prefix) < std::tie(best->address, best->prefix)) best = &e;
    }
    if (!best) return {};
    return {true, best->text};
}

hit find_exact_v4(const exact_v4_set& set, const utility::ip::address_v4& address) { return set.find(address.to_uint()); }
hit find_exact_v6(const exact_v6_set& set, const utility::ip::address_v6& address) { return set.find(value_of(address)); }
hit find_range_v4(const range_v4_set& set, const utility::ip::address_v4& address) { return set.find(address.to_uint()); }
hit find_range_v6(const range_v6_set& set, const utility::ip::address_v6& address) { return set.find(value_of(address)); }
hit find_subnet_v4(const subnet_v4_set& set, const utility::ip::address_v4& address) { return set.find(address.to_uint()); }
hit find_subnet_v6(const subnet_v6_set& set, const utility::ip::address_v6& address) { return set.find(value_of(address)); }

}  // namespace httpb
