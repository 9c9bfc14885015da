#include "include.core/cats/names.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "include.core/utility/text/text.hpp"

namespace cats {
namespace {

constexpr std::array<category, 51> table{{
    {1, "adult_themes_sexuality"},
    {2, "advertising"},
    {3, "alcohol_tobacco"},
    {5, "arts_society_culture"},
    {6, "transportation"},
    {7, "banking_insurance_finance"},
    {8, "blogs_personal"},
    {9, "business_services_industry"},
    {10, "classifieds_auctions"},
    {11, "content_delivery_networks"},
    {12, "cracks_hacking_illegal"},
    {13, "dating"},
    {14, "drugs"},
    {15, "ecommerce_shopping"},
    {16, "education_science_research"},
    {17, "entertainment_humor_hobby"},
    {18, "expired_parked"},
    {19, "fashion_beauty_cosmetics"},
    {20, "file_storage"},
    {21, "food_dining_restaurants"},
    {22, "forums_message_boards"},
    {23, "gambling"},
    {24, "games"},
    {25, "generic_non_categorized"},
    {26, "government"},
    {27, "hate_discrimination_violence"},
    {28, "health_medicine_fitness"},
    {29, "jobs_employment_career"},
    {30, "messaging_chat"},
    {32, "music_radio"},
    {33, "network_infrastructure"},
    {34, "news_media"},
    {35, "nudity_pornography"},
    {36, "p2p_file_sharing"},
    {37, "photo_sharing"},
    {38, "politics"},
    {40, "proxy_anonymizer"},
    {41, "real_estate_home_interior"},
    {42, "religious"},
    {43, "search_engines"},
    {44, "self_harm"},
    {45, "social_networking"},
    {46, "software_technology_hardware"},
    {47, "sports"},
    {49, "travel"},
    {50, "user_tracking"},
    {51, "streaming_video_television"},
    {52, "weapons"},
    {53, "webmail"},
    {54, "crypto_currency_mining"},
    {55, "generative_ai"},
}};

constexpr std::size_t longest_name = [] {
    std::size_t n = 0;
    for (const auto& c : table) n = std::max(n, c.name.size());
    return n;
}();

constexpr bool strictly_ascending_bits() {
    for (std::size_t i = 1; i < table.size(); ++i)
        if (table[i - 1].bit >= table[i].bit) return false;
    return table.back().bit <= highest_bit;
}
static_assert(strictly_ascending_bits(), "the table is kept in bit order, one name per bit");

}  // namespace

std::span<const category> categories() noexcept { return table; }

std::uint64_t category_to_bit(std::string_view name) noexcept {
    if (name.empty() || name.size() > longest_name) return 0;
    std::array<char, longest_name> buf{};
    // Only ASCII letters fold: the process locale must not change which names match.
    std::transform(name.begin(), name.end(), buf.begin(), [](char c) { return utility::text::ascii_lower(c); });
    const std::string_view lowered(buf.data(), name.size());
    for (const auto& c : table)
        if (c.name == lowered) return std::uint64_t{1} << c.bit;
    return 0;
}

std::uint64_t vector_to_int64(const std::vector<std::string>& names) {
    std::uint64_t mask = 0;
    for (const auto& n : names) mask |= category_to_bit(n);
    if (mask >> (highest_bit + 1)) throw std::runtime_error("cats::vector_to_int64 - mapping failed");
    return mask;
}

std::vector<std::string> int64_to_vector(std::uint64_t mask) {
    std::vector<std::string> names;
    for (const auto& c : table)
        if (mask & (std::uint64_t{1} << c.bit)) names.emplace_back(c.name);
    return names;
}

}  // namespace cats
