#include "services/updates/runners/names.hpp"

#include <array>

namespace runners {

bool plain_file_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

bool plain_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (const char c : name) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

bool reserved_spool_name(std::string_view name) {
    static constexpr std::array<std::string_view, 13> kept = {
        "adblock",           "privacy",       "apps", "categories", "categories_custom", "categories_manual",
        "categories_ai",     "iwf",           "ctiru", "geoip",     "safe_browsing",     "clamav",
        "adult"};
    for (const auto suffix : {std::string_view(), std::string_view(".temp"), std::string_view(".bak")}) {
        if (name.size() < suffix.size() || name.substr(name.size() - suffix.size()) != suffix) continue;
        const auto stem = name.substr(0, name.size() - suffix.size());
        for (const auto k : kept)
            if (stem == k) return true;
    }
    return false;
}

std::string shown_name(std::string_view name) {
    std::string out(name.substr(0, 64));
    for (auto& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return out;
}

}  // namespace runners
