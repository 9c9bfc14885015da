// List arithmetic (removals by index before additions, checksums, mixed prefix sizes) and the
// database file's round trip and its refusal of damaged bytes.
#include <gtest/gtest.h>

#include <cstring>

#include "services/gsb/v4/database.hpp"

namespace {

using gsb::v4::list_update;
using gsb::v4::prefix_set;

std::uint32_t be(const char* four) {
    const auto* p = reinterpret_cast<const unsigned char*>(four);
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

std::vector<std::string> listed(const prefix_set& s) {
    std::vector<std::string> out;
    s.for_each([&](std::string_view p) { out.emplace_back(p); });
    return out;
}

std::string checksum_of(const std::vector<std::string>& sorted) {
    std::string all;
    for (const auto& p : sorted) all += p;
    const auto d = gsb::v4::sha256(all);
    return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

gsb::v4::digest full(std::string_view head) {
    gsb::v4::digest d{};
    std::memcpy(d.data(), head.data(), head.size());
    return d;
}

TEST(PrefixSet, MixedSizesSortAsBytesAndAreFound) {
    const prefix_set s({be("bbbb"), be("aaaa"), be("aaaa")}, {"aaaab", "zzzzzzzz"});
    EXPECT_EQ(listed(s), (std::vector<std::string>{"aaaa", "aaaab", "bbbb", "zzzzzzzz"}));
    EXPECT_EQ(s.size(), 4u);
    EXPECT_EQ(s.find(full("aaaa-rest")), "aaaa");
    EXPECT_EQ(s.find(full("zzzzzzzz-rest")), "zzzzzzzz");
    EXPECT_EQ(s.find(full("zzzzzzzy")), "");
    EXPECT_EQ(s.find(full("aaab")), "");
}

TEST(ApplyUpdate, RemovalsIndexTheOldListBeforeAdditions) {
    const prefix_set old({be("aaaa"), be("cccc"), be("eeee")}, {"bbbbbb"});  // a, bbbbbb, c, e
    list_update u;
    u.removals = {3, 1};                       // eeee and bbbbbb
    u.add_four = {be("dddd"), be("0000")};
    u.add_longer = {"ffffffffffffffffffffffffffffffff"};
    const std::vector<std::string> want = {"0000", "aaaa", "cccc", "dddd", "ffffffffffffffffffffffffffffffff"};
    u.checksum = checksum_of(want);
    prefix_set out;
    std::string why;
    ASSERT_TRUE(gsb::v4::apply_update(old, u, out, why)) << why;
    EXPECT_EQ(listed(out), want);
    EXPECT_EQ(out.find(full("dddd")), "dddd");
    EXPECT_EQ(out.find(full("eeee")), "");
}

TEST(ApplyUpdate, FaultsLeaveTheOldListAlone) {
    const prefix_set old({be("aaaa"), be("bbbb")}, {});
    struct row {
        const char* name;
        list_update u;
    };
    list_update wrong_sum;
    wrong_sum.add_four = {be("cccc")};
    wrong_sum.checksum = checksum_of({"aaaa", "bbbb"});
    list_update beyond;
    beyond.removals = {2};
    list_update short_prefix;
    short_prefix.add_longer = {"abc"};
    list_update full_with_removals;
    full_with_removals.full = true;
    full_with_removals.removals = {0};
    for (const auto& [name, u] : std::vector<row>{{"checksum", wrong_sum}, {"index beyond the list", beyond},
                                                   {"three-byte prefix", short_prefix},
                                                   {"full update with removals", full_with_removals}}) {
        prefix_set out({be("zzzz")}, {});
        std::string why;
        EXPECT_FALSE(gsb::v4::apply_update(old, u, out, why)) << name;
        EXPECT_FALSE(why.empty()) << name;
        EXPECT_EQ(listed(out), std::vector<std::string>{"zzzz"}) << name;
    }
}

TEST(ApplyUpdate, FullUpdateReplaces) {
    const prefix_set old({be("aaaa")}, {});
    list_update u;
    u.full = true;
    u.add_four = {be("bbbb")};
    u.checksum = checksum_of({"bbbb"});
    prefix_set out;
    std::string why;
    ASSERT_TRUE(gsb::v4::apply_update(old, u, out, why)) << why;
    EXPECT_EQ(listed(out), std::vector<std::string>{"bbbb"});
}

gsb::v4::database sample() {
    gsb::v4::database db;
    db.updated = 1'800'000'000;
    db.lists.push_back({{1, 6, 1}, "state-1", prefix_set({be("aaaa"), be("bbbb")}, {"cccccccc"})});
    db.lists.push_back({{3, 6, 1}, std::string("\0\1", 2), prefix_set()});
    return db;
}

TEST(DatabaseFile, RoundTrip) {
    const auto bytes = gsb::v4::encode_database(sample());
    gsb::v4::database back;
    std::string why;
    ASSERT_TRUE(gsb::v4::decode_database(bytes, back, why)) << why;
    EXPECT_EQ(back.updated, 1'800'000'000);
    ASSERT_EQ(back.lists.size(), 2u);
    EXPECT_EQ(back.lists[0].list, (gsb::v4::list_descriptor{1, 6, 1}));
    EXPECT_EQ(back.lists[0].state, "state-1");
    EXPECT_EQ(listed(back.lists[0].prefixes), (std::vector<std::string>{"aaaa", "bbbb", "cccccccc"}));
    EXPECT_EQ(back.lists[1].state, std::string("\0\1", 2));
    EXPECT_EQ(back.lists[1].prefixes.size(), 0u);
}

TEST(DatabaseFile, DamagedBytesAreRefused) {
    const auto bytes = gsb::v4::encode_database(sample());
    std::vector<std::pair<std::string, std::string>> damaged = {
        {"empty", ""}, {"magic only", bytes.substr(0, 8)}, {"truncated", bytes.substr(0, bytes.size() - 1)},
        {"cut in the middle", bytes.substr(0, bytes.size() / 2)}, {"extra byte", bytes + "x"}};
    for (std::size_t i = 0; i < bytes.size(); i += 7) {
        std::string flipped = bytes;
        flipped[i] = static_cast<char>(flipped[i] ^ 0x20);
        damaged.emplace_back("byte " + std::to_string(i) + " altered", flipped);
    }
    for (const auto& [name, b] : damaged) {
        gsb::v4::database back;
        std::string why;
        EXPECT_FALSE(gsb::v4::decode_database(b, back, why)) << name;
        EXPECT_FALSE(why.empty()) << name;
    }
}

}  // namespace
