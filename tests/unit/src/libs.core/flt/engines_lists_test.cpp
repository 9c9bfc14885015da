// The bundle's hash lists and geo-IP tables: built from the configuration's sets, absent when a set is
// empty, and a defect in any of them fails the whole build.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "libs.core/blacklist/blacklist.hpp"
#include "libs.core/flt/engines.hpp"
#include "libs.core/geoip/geoip.hpp"
#include "tests/unit/support/error_of.hpp"
#include "tests/unit/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using ostrany::test::error_of;

const std::string spool = std::string(OSTRANY_SOURCE_DIR) + "/src.res/opt/ostrany/var/spool";

// Every build holds the category detector, which needs its folders.
flt::cfg::engines_config config_in(const ostrany::test::temp_dir& dir) {
    flt::cfg::engines_config config;
    for (const char* folder : {"temp", "categories_manual", "categories_ai"}) fs::create_directories(dir.path() / folder);
    config.categories = {(dir.path() / "categories").string(), (dir.path() / "categories_ai").string(),
                         (dir.path() / "categories_manual").string(), (dir.path() / "temp").string()};
    return config;
}

TEST(EnginesLists, TheShippedListsBuildTheHashListMembers) {
    ostrany::test::temp_dir folders;
    auto config = config_in(folders);
    EXPECT_FALSE(flt::engines_factory::construct_all(config)->iwf);
    EXPECT_FALSE(flt::engines_factory::construct_all(config)->ctiru);
    EXPECT_FALSE(flt::engines_factory::construct_all(config)->geoip);

    config.iwf = {spool + "/iwf/iwflist.dat"};
    config.ctiru = {spool + "/ctiru/ctiru.dat"};
    const auto full = flt::engines_factory::construct_all(config);
    ASSERT_TRUE(full->iwf);
    ASSERT_TRUE(full->ctiru);
    // The digests are hashlib's of the one entry each list holds.
    EXPECT_EQ(full->iwf->match("http://iwf-listed.invalid/page").digest,
              "27694C36230B832C23C6D9E2E3B2A88C166742B07C2FA7B7833B753B846EFCE2");
    EXPECT_EQ(full->ctiru->match("http://ctiru-listed.invalid/").digest,
              "0687D185EAA0D1E15AE50F20094DE40867C304F8060DD324F8E69E12A4F477A7");
    EXPECT_FALSE(full->iwf->match("http://ctiru-listed.invalid/").found);
    // No engine comes with the first build.
    const auto minimal = flt::engines_factory::construct(config);
    EXPECT_FALSE(minimal->iwf);
    EXPECT_FALSE(minimal->ctiru);

    ostrany::test::temp_dir dir;
    config.ctiru = {dir.write("ctiru.dat", "KRVT13DB00192385439217650928176")};
    EXPECT_EQ(error_of([&] { flt::engines_factory::construct_all(config); }), "Invalid magic file format");
    config.ctiru = {(dir.path() / "missing.dat").string()};
    EXPECT_EQ(error_of([&] { flt::engines_factory::construct_all(config); }),
              "blacklist loader can not file " + *config.ctiru.begin());
}

TEST(EnginesLists, TheGeoSetNamesTheIPv6TableByIPV6) {
    ostrany::test::temp_dir dir;
    fs::create_directories(dir.path() / "ip4");
    fs::create_directories(dir.path() / "ip6");
    const auto v4 = dir.write("ip4/IP2LOCATION-LITE-DB1.CSV", "\"16777216\",\"16777471\",\"AU\",\"Australia\"\n");
    const auto v6 = dir.write("ip6/IP2LOCATION-LITE-DB1.IPV6.CSV", "\"281470698520576\",\"281470698520831\",\"JP\",\"Japan\"\n");
    const auto other6 = dir.write("ip6/OTHER.IPV6.CSV", "1,2,US,x\n");
    const auto lower = dir.write("ip6/other.ipv6.csv", "1,2,US,x\n");
    const auto missing6 = (dir.path() / "ip6/MISSING.IPV6.CSV").string();

    auto config = config_in(dir);
    config.geoip = {v6, v4};
    const auto full = flt::engines_factory::construct_all(config);
    ASSERT_TRUE(full->geoip);
    EXPECT_EQ(full->geoip->lookup("1.0.0.9"), "AU");
    EXPECT_EQ(full->geoip->lookup("::ffff:1.0.0.9"), "JP");
    EXPECT_FALSE(flt::engines_factory::construct(config)->geoip);

    const struct {
        std::set<std::string> paths;
        std::string error;
    } cases[] = {
        {{v4}, "cannot create geoip engine, database array size is not 2"},
        {{v4, v6, other6}, "cannot create geoip engine, database array size is not 2"},
        {{v6, other6}, "cannot create geoip engine, database v4 is empty"},
        {{v4, lower}, "cannot create geoip engine, database v6 is empty"},  // the mark is upper case
        {{v4, missing6}, "geoip::factory::get_engine - db6 does not exist or not accessible"},
    };
    for (const auto& c : cases) {
        config.geoip = c.paths;
        EXPECT_EQ(error_of([&] { flt::engines_factory::construct_all(config); }), c.error);
    }
}

}  // namespace
