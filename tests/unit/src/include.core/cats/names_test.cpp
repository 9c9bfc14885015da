#include "include.core/cats/names.hpp"

#include <bitset>
#include <set>
#include <string>
#include <utility>
#include <vector>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

constexpr std::uint64_t bit(unsigned n) { return std::uint64_t{1} << n; }

// The category table as the product defines it, written out here so that a swapped name or bit in
// the code's table is caught.
struct row {
    unsigned bit;
    const char* name;
};
constexpr row defined[] = {
    {1, "adult_themes_sexuality"}, {2, "advertising"}, {3, "alcohol_tobacco"}, {5, "arts_society_culture"},
    {6, "transportation"}, {7, "banking_insurance_finance"}, {8, "blogs_personal"},
    {9, "business_services_industry"}, {10, "classifieds_auctions"}, {11, "content_delivery_networks"},
    {12, "cracks_hacking_illegal"}, {13, "dating"}, {14, "drugs"}, {15, "ecommerce_shopping"},
    {16, "education_science_research"}, {17, "entertainment_humor_hobby"}, {18, "expired_parked"},
    {19, "fashion_beauty_cosmetics"}, {20, "file_storage"}, {21, "food_dining_restaurants"},
    {22, "forums_message_boards"}, {23, "gambling"}, {24, "games"}, {25, "generic_non_categorized"},
    {26, "government"}, {27, "hate_discrimination_violence"}, {28, "health_medicine_fitness"},
    {29, "jobs_employment_career"}, {30, "messaging_chat"}, {32, "music_radio"}, {33, "network_infrastructure"},
    {34, "news_media"}, {35, "nudity_pornography"}, {36, "p2p_file_sharing"}, {37, "photo_sharing"},
    {38, "politics"}, {40, "proxy_anonymizer"}, {41, "real_estate_home_interior"}, {42, "religious"},
    {43, "search_engines"}, {44, "self_harm"}, {45, "social_networking"}, {46, "software_technology_hardware"},
    {47, "sports"}, {49, "travel"}, {50, "user_tracking"}, {51, "streaming_video_television"}, {52, "weapons"},
    {53, "webmail"}, {54, "crypto_currency_mining"}, {55, "generative_ai"},
};

TEST(CategoryTable, HoldsExactlyTheDefinedRows) {
    std::set<std::pair<unsigned, std::string>> expected, actual;
    for (const auto& r : defined) expected.emplace(r.bit, r.name);
    for (const auto& c : cats::categories()) actual.emplace(c.bit, std::string(c.name));
    EXPECT_EQ(expected.size(), 51u);
    EXPECT_EQ(actual, expected);
}

TEST(CategoryTable, EachDefinedNameMapsToItsBitAndBack) {
    for (const auto& r : defined) {
        EXPECT_EQ(cats::category_to_bit(r.name), bit(r.bit)) << r.name;
        EXPECT_THAT(cats::int64_to_vector(bit(r.bit)), ::testing::ElementsAre(r.name)) << r.bit;
    }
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
    for (const auto& r : defined) names.emplace_back(r.name);
    const auto mask = cats::vector_to_int64(names);
    EXPECT_EQ(std::bitset<64>(mask).count(), 51u);
    EXPECT_EQ(mask & (bit(0) | bit(4) | bit(31) | bit(39) | bit(48)), 0u);
    EXPECT_EQ(mask >> 56, 0u);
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


}  // namespace
