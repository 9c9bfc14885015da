#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <unordered_map>

#include "libs.core/geoip/geoip.hpp"

namespace geoip {

namespace {

unsigned __int128 to_u128(const utility::ip::address_v6& a) {
    unsigned __int128 n = 0;
    for (unsigned char b : a.to_bytes()) n = n << 8 | b;
    return n;
}

// Sorted arrays of starts, searched for the greatest start not above the address.
template <typename Key>
std::ptrdiff_t floor_of(const table<Key>& starts, Key address) {
    return std::upper_bound(starts.begin(), starts.end(), address) - starts.begin() - 1;
}

// Of two rows with one start the earlier in the file stands.
template <typename Row, typename Key>
table<const Row*> ordered(const table<Row>& rows, Key key) {
    table<const Row*> order;
    order.reserve(rows.size());
    for (const auto& r : rows) order.push_back(&r);
    const auto before = [&](const Row* a, const Row* b) { return key(*a) < key(*b); };
    if (!std::is_sorted(order.begin(), order.end(), before)) std::stable_sort(order.begin(), order.end(), before);
    order.erase(std::unique(order.begin(), order.end(), [&](const Row* a, const Row* b) { return key(*a) == key(*b); }),
                order.end());
    return order;
}

bool exists(const std::string& path) {
    std::error_code ec;
    const bool found = std::filesystem::exists(path, ec);
    if (ec) throw std::filesystem::filesystem_error("exists", path, ec);
    return found;
}

}  // namespace

engine1::engine1(const rows4& v4, const rows6& v6) {
    std::unordered_map<std::string, std::uint32_t> ids;
    const auto id_of = [&](const std::string& country) {
        const auto [it, added] = ids.emplace(country, static_cast<std::uint32_t>(countries_.size()));
        if (added) countries_.push_back(country);
        return it->second;
    };
    const auto rows4 = ordered(v4, [](const range4& r) { return r.start.to_uint(); });
    starts4_.reserve(rows4.size());
    ends4_.reserve(rows4.size());
    country4_.reserve(rows4.size());
    for (const auto* r : rows4) {
        starts4_.push_back(r->start.to_uint());
        ends4_.push_back(r->end.to_uint());
        country4_.push_back(id_of(r->country));
    }
    const auto rows6 = ordered(v6, [](const range6& r) { return to_u128(r.start); });
    starts6_.reserve(rows6.size());
    ends6_.reserve(rows6.size());
    country6_.reserve(rows6.size());
    for (const auto* r : rows6) {
        starts6_.push_back(to_u128(r->start));
        ends6_.push_back(to_u128(r->end));
        country6_.push_back(id_of(r->country));
    }
}

std::string engine1::lookup4(std::uint32_t address) const {
    const auto i = floor_of(starts4_, address);
    if (i < 0) return {};
    const auto row = static_cast<std::size_t>(i);
    if (starts4_[row] == address || address <= ends4_[row]) return countries_[country4_[row]];
    return {};
}

std::string engine1::lookup6(unsigned __int128 address, bool scoped) const {
    const auto i = floor_of(starts6_, address);
    if (i < 0) return {};
    const auto row = static_cast<std::size_t>(i);
    // A scoped address sorts just after the unscoped one: it equals no start, and lies above an end
    // that has its bytes.
    if (!scoped && (starts6_[row] == address || address <= ends6_[row])) return countries_[country6_[row]];
    if (scoped && address < ends6_[row]) return countries_[country6_[row]];
    return {};
}

std::string engine1::lookup(std::string_view text) const {
    // Dotted text never holds a colon and IPv6 text always does: one conversion per lookup.
    if (text.find(':') == std::string_view::npos) {
        utility::ip::address_v4 a;
        if (utility::ip::convert_v4(text, a)) return lookup4(a.to_uint());
    } else {
        utility::ip::address_v6 a;
        if (utility::ip::convert_v6(text, a)) return lookup6(to_u128(a), a.scope_id() != 0);
    }
    throw std::invalid_argument("geoip::engine::lookup - not an IP address");
}

std::shared_ptr<engine> factory::get_engine(const std::string& db4, const std::string& db6) {
    if (db4.empty()) throw std::runtime_error("geoip::factory::get_engine - db4 path is empty");
    if (db6.empty()) throw std::runtime_error("geoip::factory::get_engine - db6 path is empty");
    if (!exists(db4)) throw std::runtime_error("geoip::factory::get_engine - db4 does not exist or not accessible");
    if (!exists(db6)) throw std::runtime_error("geoip::factory::get_engine - db6 does not exist or not accessible");
    const auto v4 = load_db4(db4);
    const auto v6 = load_db6(db6);
    return std::make_shared<engine1>(v4, v6);
}

}  // namespace geoip
