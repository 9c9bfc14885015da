// Rice decoding from bit strings worked out by hand (bits in reading order, packed from each byte's
// least significant end).
#include <gtest/gtest.h>

#include "services/gsb/v4/rice.hpp"

namespace {

std::string pack(std::string_view bits) {
    std::string out;
    std::size_t n = 0;
    for (const char b : bits) {
        if (b == ' ') continue;
        if (n % 8 == 0) out += '\0';
        if (b == '1') out.back() = static_cast<char>(out.back() | (1 << (n % 8)));
        ++n;
    }
    return out;
}

TEST(Rice, HandComputedStreams) {
    struct row {
        const char* name;
        std::int64_t first;
        int k;
        std::int64_t n;
        std::string bits;
        std::vector<std::uint32_t> want;
    };
    const std::vector<row> rows = {
        {"single value", 5, 2, 0, "", {5}},
        // deltas 4 (q 1, r 00), 2 (q 0, r 10 read low bit first), 6 (q 1, r 10)
        {"k 2", 1, 2, 3, "10 00  0 01  10 01", {1, 5, 7, 13}},
        // delta 3 * 2^28 + 5: quotient 111 0, remainder 5 as 28 bits low first
        {"k 28", 1, 28, 1, "1110 1010000000000000000000000000", {1, 805306374}},
        {"zero deltas", 7, 3, 2, "0 000 0 000", {7, 7, 7}},
        {"largest value", 0xFFFFFFFE, 2, 1, "0 10", {0xFFFFFFFE, 0xFFFFFFFF}},
    };
    for (const auto& r : rows) {
        std::vector<std::uint32_t> got;
        std::string why;
        EXPECT_TRUE(gsb::v4::rice_decode(r.first, r.k, r.n, pack(r.bits), got, why)) << r.name << ": " << why;
        EXPECT_EQ(got, r.want) << r.name;
    }
    // The byte form of the k 2 stream, as a server sends it.
    EXPECT_EQ(pack("10 00  0 01  10 01"), std::string("\xC1\x04", 2));
}

TEST(Rice, MalformedStreamsAreRefused) {
    struct row {
        const char* name;
        std::int64_t first;
        int k;
        std::int64_t n;
        std::string data;
    };
    const std::vector<row> rows = {
        {"more entries than bits", 0, 2, 3, std::string("\x00", 1)},
        {"quotient runs off the end", 0, 2, 1, "\xFF"},
        {"remainder runs off the end", 0, 6, 1, "\x03"},
        {"value beyond 32 bits", 0xFFFFFFFF, 2, 1, pack("0 10")},
        {"negative first value", -1, 2, 0, ""},
        {"first value beyond 32 bits", 0x100000000ll, 2, 0, ""},
        {"parameter out of range", 0, 32, 1, std::string(8, '\0')},
        {"negative count", 0, 2, -1, ""},
        {"huge count", 0, 2, 1ll << 40, std::string(4, '\0')},
    };
    for (const auto& r : rows) {
        std::vector<std::uint32_t> got;
        std::string why;
        EXPECT_FALSE(gsb::v4::rice_decode(r.first, r.k, r.n, r.data, got, why)) << r.name;
        EXPECT_FALSE(why.empty()) << r.name;
    }
}

}  // namespace
