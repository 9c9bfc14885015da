#pragma once
// The blocklist hash file, the one format every program of the system reads and writes. Little-endian:
//
//   0   32  magic: "KRVT13DB00192385439217650928176" and one zero byte
//   32   8  reserved
//   40   8  version, unsigned, 1
//   48   8  digest count: the low 32 bits, as a signed count
//   56   8  length count, signed; 0 or less is an empty length table
//   64      length table: 4 bytes per entry length (signed, 1..12000; any order, repeats allowed)
//           digest table: 32 bytes per SHA-256 digest of a listed entry, ascending in memcmp order
//           trailer: the magic again; bytes after it are not read
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "include.core/utility/memory/large_table.hpp"

namespace blacklist {

using digest = std::array<unsigned char, 32>;
using digest_table = std::vector<digest, utility::large_table_allocator<digest>>;

namespace format {

inline constexpr std::array<unsigned char, 32> magic = {
    'K', 'R', 'V', 'T', '1', '3', 'D', 'B', '0', '0', '1', '9', '2', '3', '8', '5',
    '4', '3', '9', '2', '1', '7', '6', '5', '0', '9', '2', '8', '1', '7', '6', 0};
inline constexpr std::size_t header_size = 64;
inline constexpr std::size_t trailer_size = 32;
inline constexpr std::size_t version_offset = 40;
inline constexpr std::size_t digest_count_offset = 48;
inline constexpr std::size_t length_count_offset = 56;
inline constexpr std::uint64_t version = 1;
inline constexpr std::int32_t min_length = 1;
inline constexpr std::int32_t max_length = 12000;

std::uint64_t read_u64(const unsigned char* p);
std::uint32_t read_u32(const unsigned char* p);

}  // namespace format

// Upper-case hexadecimal, two characters per byte, high nibble first.
void to_hex(const digest& d, char (&out)[64]);

}  // namespace blacklist
