#pragma once
// The kinds of filter, numbered in alphabetical order of their names. The number is the filter code
// that verdicts, bypass sets and the enabled-filter set of a scan carry; 23 means no filter.
#include <cstdint>
#include <string_view>

namespace flt {

enum filter_type : std::uint32_t {
    filter_ads = 1,
    filter_adv = 2,
    filter_app = 3,
    filter_av = 4,
    filter_cats = 5,
    filter_charset = 6,
    filter_ctiru = 7,
    filter_ctype = 8,
    filter_cust = 9,
    filter_fname = 10,
    filter_ftype = 11,
    filter_geoip = 12,
    filter_gsb = 13,
    filter_heu = 14,
    filter_htm = 15,
    filter_iwf = 16,
    filter_lang = 17,
    filter_proto = 18,
    filter_prv = 19,
    filter_size = 20,
    filter_tenants = 21,
    filter_yt = 22,
    filter_none = 23,
};

// The code of an exact, case-sensitive filter name ("filter_ads" .. "filter_yt"); any other text throws.
filter_type filter_from_string(std::string_view name);

}  // namespace flt
