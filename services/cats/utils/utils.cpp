#include "services/cats/utils/utils.hpp"

#include <utility>

namespace utils {

namespace {

constexpr std::pair<unsigned, const char*> table[] = {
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
};

}  // namespace

const std::map<std::uint64_t, std::string>& categoryMap() {
    static const std::map<std::uint64_t, std::string> map = [] {
        std::map<std::uint64_t, std::string> m;
        for (const auto& [bit, name] : table) m.emplace(std::uint64_t{1} << bit, name);
        return m;
    }();
    return map;
}

std::vector<std::string> CategoryToStrings(std::uint64_t mask) {
    std::vector<std::string> names;
    for (const auto& [value, name] : categoryMap())
        if (mask & value) names.push_back(name);
    return names;
}

std::uint64_t StringsToCategory(const std::vector<std::string>& names) {
    std::uint64_t mask = 0;
    for (const auto& n : names)
        for (const auto& [value, name] : categoryMap())
            if (n == name) mask |= value;
    return mask;
}

std::vector<std::string> AvailableCategories() {
    std::vector<std::string> names;
    for (const auto& [value, name] : categoryMap()) names.push_back(name);
    return names;
}

}  // namespace utils
