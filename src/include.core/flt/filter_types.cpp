#include "include.core/flt/filter_types.hpp"

#include <array>
#include <stdexcept>
#include <string>

namespace flt {

namespace {

constexpr std::array<std::string_view, 22> names{
    "filter_ads",   "filter_adv",   "filter_app",  "filter_av",    "filter_cats",    "filter_charset",
    "filter_ctiru", "filter_ctype", "filter_cust", "filter_fname", "filter_ftype",   "filter_geoip",
    "filter_gsb",   "filter_heu",   "filter_htm",  "filter_iwf",   "filter_lang",    "filter_proto",
    "filter_prv",   "filter_size",  "filter_tenants", "filter_yt",
};

}  // namespace

filter_type filter_from_string(std::string_view name) {
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return static_cast<filter_type>(i + 1);
    throw std::runtime_error("flt::filter_from_string - filter_type string unexpected " + std::string(name));
}

}  // namespace flt
