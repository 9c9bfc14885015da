#pragma once
// The local copy of the threat lists: per list its hash prefixes (sorted as bytes), the server's state
// and the update arithmetic (removals by index, then additions, then the checksum), and the
// database file that keeps them between runs.
#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace gsb::v4 {

// Threat type, platform type and threat entry type, as the v4 enumerations number them.
struct list_descriptor {
    int threat_type = 0;
    int platform_type = 0;
    int threat_entry_type = 0;
    friend auto operator<=>(const list_descriptor&, const list_descriptor&) = default;
};

using digest = std::array<unsigned char, 32>;

digest sha256(std::string_view bytes);

// Hash prefixes of 4 to 32 bytes. Four-byte prefixes (nearly all) are kept as big-endian numbers, so
// numeric order is byte order, with an index on their first 16 bits; longer ones as sorted texts.
class prefix_set {
public:
    prefix_set() = default;
    // Sorts the prefixes and drops duplicates.
    prefix_set(std::vector<std::uint32_t> four, std::vector<std::string> longer);

    // The prefix that the full hash starts with, or an empty view.
    std::string_view find(const digest& hash) const;
    std::size_t size() const noexcept { return four_.size() + longer_.size(); }
    const std::vector<std::uint32_t>& four() const noexcept { return four_; }
    const std::vector<std::string>& longer() const noexcept { return longer_; }
    // SHA-256 of all prefixes in byte order, concatenated.
    digest checksum() const;
    // Calls f(prefix bytes) in byte order.
    template <class F>
    void for_each(F&& f) const;

private:
    void build_index();
    std::vector<std::uint32_t> four_;
    std::vector<std::string> longer_;
    std::vector<std::uint8_t> long_sizes_;  // the distinct sizes in longer_
    std::vector<std::uint32_t> index_;      // 65537 bounds into four_ by the first two bytes
    // One bit per value of the first three bytes of the four-byte prefixes: most look-ups miss every
    // list, and this settles a miss with one memory read (2 MiB, about 6 % set at 1 M prefixes).
    std::vector<std::uint64_t> filter_;
};

// One list's update as the server sent it, decoded.
struct list_update {
    list_descriptor list;
    bool full = false;                      // FULL_UPDATE: the list is replaced
    std::vector<std::uint32_t> removals;    // indices into the current sorted list
    std::vector<std::uint32_t> add_four;    // four-byte prefixes as big-endian numbers
    std::vector<std::string> add_longer;
    std::string new_state;
    std::string checksum;                   // 32 bytes, or empty when the server sent none
};

// Applies removals before additions; false with the reason when an index is out of range or the
// result does not have the server's checksum.
[[nodiscard]] bool apply_update(const prefix_set& current, const list_update& update, prefix_set& out, std::string& why);

struct list_data {
    list_descriptor list;
    std::string state;
    prefix_set prefixes;
};

struct database {
    std::vector<list_data> lists;
    std::int64_t updated = 0;  // Unix seconds of the last successful update
};

// The database file: magic, version, update time, per list its descriptor, state, prefixes and
// checksum, then a SHA-256 over all that.
std::string encode_database(const database& db);
// False with the reason unless the bytes are one whole, unaltered file of this format.
[[nodiscard]] bool decode_database(std::string_view bytes, database& out, std::string& why);

template <class F>
void prefix_set::for_each(F&& f) const {
    std::size_t i = 0, j = 0;
    unsigned char buf[4];
    auto four_bytes = [&](std::uint32_t v) {
        buf[0] = static_cast<unsigned char>(v >> 24);
        buf[1] = static_cast<unsigned char>(v >> 16);
        buf[2] = static_cast<unsigned char>(v >> 8);
        buf[3] = static_cast<unsigned char>(v);
        return std::string_view(reinterpret_cast<const char*>(buf), 4);
    };
    while (i < four_.size() || j < longer_.size()) {
        if (j == longer_.size()) {
            f(four_bytes(four_[i++]));
        } else if (i == four_.size()) {
            f(std::string_view(longer_[j++]));
        } else {
            const std::string_view a = four_bytes(four_[i]);
            if (a < std::string_view(longer_[j])) {
                f(a);
                ++i;
            } else {
                f(std::string_view(longer_[j++]));
            }
        }
    }
}

}  // namespace gsb::v4
