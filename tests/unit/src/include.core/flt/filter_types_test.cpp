#include "include.core/flt/filter_types.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/unit/support/error_of.hpp"

using ostrany::test::error_of;

namespace {

TEST(FilterTypes, NamesMapToTheirCodesExactly) {
    const std::vector<std::string> names = {
        "filter_ads",   "filter_adv",   "filter_app",  "filter_av",    "filter_cats",  "filter_charset",
        "filter_ctiru", "filter_ctype", "filter_cust", "filter_fname", "filter_ftype", "filter_geoip",
        "filter_gsb",   "filter_heu",   "filter_htm",  "filter_iwf",   "filter_lang",  "filter_proto",
        "filter_prv",   "filter_size",  "filter_tenants", "filter_yt"};
    for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(flt::filter_from_string(names[i]), i + 1) << names[i];
    EXPECT_EQ(flt::filter_from_string("filter_yt"), flt::filter_yt);
    EXPECT_EQ(flt::filter_av, 4u);
    for (const char* bad : {"Filter_yt", "filter_yt ", "filter_none", "", "filter_"})
        EXPECT_EQ(error_of([&] { flt::filter_from_string(bad); }),
                  std::string("flt::filter_from_string - filter_type string unexpected ") + bad);
}

}  // namespace
