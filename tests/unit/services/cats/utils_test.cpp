// The background programs' category name table: both directions, exact names, and no drift from the
// proxy's own table.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <fstream>
#include <set>

#include "include.core/cats/names.hpp"
#include "services/cats/utils/utils.hpp"

namespace {

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// Both programs' tables must name every bit alike, or a report would show a category the proxy never
// meant.
TEST(CategoryTable, SameEntriesAsTheProxysTable) {
    const auto& mine = utils::categoryMap();
    const auto theirs = cats::categories();
    ASSERT_EQ(mine.size(), theirs.size());
    for (const auto& c : theirs) {
        const auto it = mine.find(std::uint64_t{1} << c.bit);
        ASSERT_NE(it, mine.end()) << "bit " << c.bit;
        EXPECT_EQ(it->second, c.name) << "bit " << c.bit;
    }
}

TEST(CategoryTable, FiftyOneSingleBitValuesAndDistinctNames) {
    const auto& m = utils::categoryMap();
    EXPECT_EQ(m.size(), 51u);
    std::set<std::string> names;
    for (const auto& [value, name] : m) {
        EXPECT_EQ(std::popcount(value), 1) << name;
        const int bit = std::countr_zero(value);
        EXPECT_TRUE(bit != 0 && bit != 4 && bit != 31 && bit != 39 && bit != 48 && bit <= 55) << bit;
        names.insert(name);
    }
    EXPECT_EQ(names.size(), 51u);
    EXPECT_EQ(m.at(std::uint64_t{1} << 6), "transportation");
    EXPECT_EQ(m.at(std::uint64_t{1} << 51), "streaming_video_television");
    EXPECT_EQ(m.at(std::uint64_t{1} << 54), "crypto_currency_mining");
    EXPECT_EQ(m.at(0x80000000000000ULL), "generative_ai");
    EXPECT_EQ(sorted(utils::AvailableCategories()).size(), 51u);
}

TEST(CategoryTable, MaskToNames) {
    struct Case {
        std::uint64_t mask;
        std::vector<std::string> names;
    } cases[] = {
        {0x1180080700AULL,
         {"adult_themes_sexuality", "alcohol_tobacco", "cracks_hacking_illegal", "dating", "drugs", "gambling",
          "nudity_pornography", "p2p_file_sharing", "proxy_anonymizer"}},
        {0x11, {}},
        {0x12, {"adult_themes_sexuality"}},
        {0, {}},
        {0xFF00000000000000ULL, {}},  // bits 56 to 63 carry nothing
        {0x8000000000000004ULL, {"advertising"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sorted(utils::CategoryToStrings(c.mask)), sorted(c.names)) << std::hex << c.mask;
}

TEST(CategoryTable, NamesToMaskAreExact) {
    struct Case {
        std::vector<std::string> names;
        std::uint64_t mask;
    } cases[] = {
        {{"advertising"}, 0x4},
        {{"Advertising"}, 0},
        {{"advertising "}, 0},
        {{"no_such_category"}, 0},
        {{"dating", "drugs", "unknown", "dating"}, 0x6000},
        {{}, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(utils::StringsToCategory(c.names), c.mask) << c.names.size();
    // Every name comes back to its own bit.
    for (const auto& [value, name] : utils::categoryMap()) EXPECT_EQ(utils::StringsToCategory({name}), value);
}

TEST(DomainHelpers, UncommentTopLevelAndSplit) {
    EXPECT_EQ(utils::UncommentLine("a.com # note # more"), "a.com ");
    EXPECT_EQ(utils::UncommentLine("#all"), "");
    EXPECT_EQ(utils::UncommentLine("plain"), "plain");

    struct Case {
        std::string domain;
        std::string top;
        std::vector<std::string> split;
    } cases[] = {
        {"a.b.example.com", "com", {"a.b.example.com", "b.example.com", "example.com", "com"}},
        {"localhost", "", {"localhost"}},
        {"example.com.", "", {"example.com", "com"}},
        {" a . b..c ", "c ", {"a.b.c", "b.c", "c"}},
        {".", "", {}},
        {"", "", {}},
        {"xn--80aswg.xn--p1ai", "xn--p1ai", {"xn--80aswg.xn--p1ai", "xn--p1ai"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utils::ParseTopLevelDomain(c.domain), c.top) << c.domain;
        EXPECT_EQ(utils::SplitDomainName(c.domain), c.split) << c.domain;
    }
}

TEST(DomainHelpers, EstimateLinesIsTheSizeOver48) {
    const std::string dir = ::testing::TempDir();
    const std::string path = dir + "/estimate.csv";
    {
        std::ofstream(path, std::ios::binary) << std::string(48 * 3 + 47, 'x');
    }
    EXPECT_EQ(utils::EstimateLines(path), 3u);
    {
        std::ofstream(path, std::ios::binary | std::ios::trunc);
    }
    EXPECT_EQ(utils::EstimateLines(path), 0u);
    std::remove(path.c_str());
    EXPECT_EQ(utils::EstimateLines(path), 0u);
}

}  // namespace
