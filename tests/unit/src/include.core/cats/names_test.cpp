#include "include.core/cats/names.hpp"

#include <bitset>
#include <set>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

constexpr std::uint64_t bit(unsigned n) { return std::uint64_t{1} << n; }

TEST(CategoryTable, HoldsFiftyOneDistinctNamesOnTheirBits) {
    const auto table = cats::categories();
    ASSERT_EQ(table.size(), 51u);
    std::set<std::string_view> names;
    std::uint64_t all = 0;
    for (const auto& c : table) {
        names.insert(c.name);
        all |= bit(c.bit);
    }
    EXPECT_EQ(names.size(), 51u);
    EXPECT_EQ(std::bitset<64>(all).count(), 51u);
    for (unsigned empty : {0u, 4u, 31u, 39u, 48u}) EXPECT_EQ(all & bit(empty), 0u) << "bit " << empty;
    EXPECT_EQ(all >> 56, 0u);
}

struct name_case {
    const char* name;
    std::uint64_t mask;
};

class CategoryToBit : public ::testing::TestWithParam<name_case> {};

TEST_P(CategoryToBit, MapsName) { EXPECT_EQ(cats::category_to_bit(GetParam().name), GetParam().mask); }

INSTANTIATE_TEST_SUITE_P(Names, CategoryToBit,
                         ::testing::Values(name_case{"advertising", bit(2)}, name_case{"ADVERTISING", bit(2)},
                                           name_case{"AdVeRtIsInG", bit(2)}, name_case{" advertising", 0},
                                           name_case{"advertising ", 0}, name_case{"adult", 0},
                                           name_case{"", 0}, name_case{"transportation", bit(6)},
                                           name_case{"streaming_video_television", bit(51)},
                                           name_case{"crypto_currency_mining", bit(54)},
                                           name_case{"generative_ai", bit(55)},
                                           name_case{"adult_themes_sexuality", bit(1)},
                                           name_case{"webmail", bit(53)},
                                           name_case{"a_name_far_longer_than_any_category_in_the_table", 0}));

TEST(VectorToInt64, CombinesKnownNamesOnly) {
    EXPECT_EQ(cats::vector_to_int64({}), 0u);
    EXPECT_EQ(cats::vector_to_int64({"no_such_category", "gambling"}), bit(23));
    EXPECT_EQ(cats::vector_to_int64({"gambling", "GAMBLING"}), bit(23));
    EXPECT_EQ(cats::vector_to_int64({"dating", "drugs", "generative_ai"}), bit(13) | bit(14) | bit(55));
}

TEST(VectorToInt64, AllNamesGiveEveryCategoryBit) {
    std::vector<std::string> names;
    for (const auto& c : cats::categories()) names.emplace_back(c.name);
    const auto mask = cats::vector_to_int64(names);
    EXPECT_EQ(std::bitset<64>(mask).count(), 51u);
    EXPECT_EQ(mask & (bit(0) | bit(4) | bit(31) | bit(39) | bit(48)), 0u);
}

TEST(Int64ToVector, NamesTheSetBits) {
    // The offensive mask of the reports: nine categories.
    EXPECT_THAT(cats::int64_to_vector(0x1180080700AULL),
                ::testing::ElementsAre("adult_themes_sexuality", "alcohol_tobacco", "cracks_hacking_illegal", "dating",
                                       "drugs", "gambling", "nudity_pornography", "p2p_file_sharing",
                                       "proxy_anonymizer"));
    EXPECT_TRUE(cats::int64_to_vector(0).empty());
    EXPECT_TRUE(cats::int64_to_vector(bit(0) | bit(4) | bit(56) | bit(63)).empty());
    EXPECT_THAT(cats::int64_to_vector(0x12), ::testing::ElementsAre("adult_themes_sexuality"));
}

TEST(Int64ToVector, RoundTripsEveryName) {
    for (const auto& c : cats::categories()) {
        const auto names = cats::int64_to_vector(cats::category_to_bit(c.name));
        ASSERT_EQ(names.size(), 1u) << c.name;
        EXPECT_EQ(names[0], c.name);
    }
}

}  // namespace
