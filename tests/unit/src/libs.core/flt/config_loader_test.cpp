#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "libs.core/flt/config_loader.hpp"
#include "libs.core/flt/engines_config.hpp"
#include "tests/unit/support/error_of.hpp"

namespace fs = std::filesystem;
using ostrany::test::error_of;

namespace {

using strings = std::set<std::string>;

// A copy of the fixture installation (tests/fixtures/engines) that each test may change.
class EnginesConfig : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("ostrany-engines-config-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::copy(fs::path(OSTRANY_SOURCE_DIR) / "tests/fixtures/engines", root_, fs::copy_options::recursive);
        etc_ = (root_ / "etc").string();
        var_ = (root_ / "var").string();
    }
    void TearDown() override { fs::remove_all(root_); }

    std::string etc(const std::string& rel) const { return (root_ / "etc" / rel).string(); }
    std::string var(const std::string& rel) const { return (root_ / "var" / rel).string(); }
    static void write(const std::string& path, const std::string& text) {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    }
    flt::cfg::engines_config load() const { return flt::cfg::factory::load(etc_, var_); }
    std::string load_error() const { return error_of([&] { load(); }); }

    fs::path root_;
    std::string etc_, var_;
};

TEST_F(EnginesConfig, TheFixtureInstallationGivesEveryPart) {
    const auto c = load();
    EXPECT_EQ(c.adblock.lists, (strings{var("spool/adblock/easylist/easylist"), var("spool/adblock/regional.de/easylist")}));
    EXPECT_EQ(c.adblock.temp_folder, var("temp"));
    EXPECT_EQ(c.privacy.lists, strings{var("spool/privacy/easyprivacy/easylist")});
    EXPECT_EQ(c.privacy.temp_folder, var("temp"));
    EXPECT_EQ(c.adapt, var("spool/adapt"));
    EXPECT_EQ(c.geoip, (strings{var("spool/geoip/ip2location/db/ip4/IP2LOCATION-LITE-DB1.CSV"),
                                var("spool/geoip/ip2location/db/ip6/IP2LOCATION-LITE-DB1.IPV6.CSV")}));
    EXPECT_EQ(c.categories.database, var("spool/categories"));
    EXPECT_EQ(c.categories.ai, var("spool/categories_ai"));
    EXPECT_EQ(c.categories.manual, var("spool/categories_manual"));
    EXPECT_EQ(c.categories.temp_folder, var("temp"));
    // "contractors" is a hosts list whose folder holds only a domains file; "vendors" has another format.
    EXPECT_EQ(c.custom, (std::set<std::pair<std::string, std::string>>{
                            {"domains", var("spool/categories_custom/staff/domains")},
                            {"hosts", var("spool/categories_custom/guests/hosts")}}));
    EXPECT_EQ(c.dynamic.classifiers, (strings{"games", "software"}));
    EXPECT_FALSE(c.dynamic.check_delimiters);
    EXPECT_EQ(c.dynamic.token_proximity, 7);
    EXPECT_EQ(c.dynamic.folder, var("spool/categories_dynamic"));
    EXPECT_EQ(c.files, strings{var("spool/files/contents.json")});
    EXPECT_EQ(c.adult.weighted, strings{var("spool/adult/weighted.json")});
    EXPECT_EQ(c.adult.heuristics, strings{var("spool/adult/heuristics.json")});
    EXPECT_EQ(c.safesearch, var("spool/adult/safesearch.json"));
    EXPECT_EQ(c.iwf, strings{var("spool/iwf/iwflist.dat")});
    EXPECT_EQ(c.ctiru, strings{var("spool/ctiru/ctiru.dat")});
    // Trimmed; blank names and empty values dropped; the later name of a shared value wins.
    EXPECT_EQ(c.gray.tokens, (std::map<std::string, std::string>{{"s3cret", "teachers"}, {"shared", "office"}}));
    EXPECT_FALSE(c.gray.strip_www);
    EXPECT_FALSE(c.gray.include_children);
    EXPECT_TRUE(c.gray.include_referer);
    EXPECT_EQ(c.gray.cache_duration, 900);
    EXPECT_EQ(c.gsb.api_key, "a-key");
    EXPECT_EQ(c.gsb.daemon_addr, "127.0.0.2");
    EXPECT_EQ(c.gsb.daemon_port, 18891);
    EXPECT_EQ(c.gsb.cache_clean, 300);
    EXPECT_EQ(c.av.mode, 2u);
    EXPECT_EQ(c.av.temp_folder, var("temp"));
    // "other" has another format, "empty" no apps.json, "gone" no folder.
    EXPECT_EQ(c.apps, (strings{var("spool/apps/alt"), var("spool/apps/main")}));
}

TEST_F(EnginesConfig, DuplicateIdsKeepTheLastElement) {
    write(etc("custom.json"), R"([{"id": "staff", "format": "hosts"}, {"id": "staff", "format": "domains"}])");
    const auto defs = flt::cfg::definitions_loader::load(etc("custom.json"));
    ASSERT_EQ(defs.size(), 1u);
    EXPECT_EQ(defs.at("staff").format, "domains");
    write(etc("custom.json"), R"([{"id": "staff", "format": "domains"}, {"id": "staff", "format": "hosts"}])");
    EXPECT_TRUE(load().custom.empty());  // staff holds no hosts file
}

TEST_F(EnginesConfig, TokenProximityOutsideOneToTenBecomesFour) {
    const std::vector<std::pair<std::string, std::int32_t>> cases = {
        {"0", 4}, {"11", 4}, {"-3", 4}, {"1", 1}, {"10", 10}, {"3.0", 3}};
    for (const auto& [text, expected] : cases) {
        write(etc("dynamic.json"),
              R"({"check_delimiters": true, "token_proximity": )" + text + R"(, "classifiers": []})");
        EXPECT_EQ(load().dynamic.token_proximity, expected) << text;
    }
}

TEST_F(EnginesConfig, CacheDurationIsReadInMinutesAndStoredInSeconds) {
    const std::string range = "flt::cfg::gray_factory - cache_duration is out of range";
    const std::string kind = "json - key \"cache_duration\" must be an integer within signed 64 bits";
    struct Case {
        const char* text;
        std::int64_t seconds;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"15", 900, ""},
        {"0", 0, ""},
        {"-2", -120, ""},
        {"153722867280912930", 153722867280912930 * 60, ""},  // the largest that fits
        {"153722867280912931", 0, range},
        {"-153722867280912931", 0, range},
        {"18446744073709551615", 0, range},
        {"1e30", 0, range},
        {"2.5", 0, kind},
        {"\"15\"", 0, kind},
    };
    for (const auto& c : cases) {
        write(etc("bypass.json"), std::string(R"({"tokens": [], "strip_www": true, "include_children": true, )") +
                                      R"("include_referer": false, "cache_duration": )" + c.text + "}");
        if (c.error.empty())
            EXPECT_EQ(load().gray.cache_duration, c.seconds) << c.text;
        else
            EXPECT_EQ(load_error(), c.error) << c.text;
    }
}

TEST_F(EnginesConfig, EverySettingsFileAndListIsRequired) {
    for (const char* name : {"adblock.json", "privacy.json", "apps.json", "custom.json", "dynamic.json", "bypass.json",
                             "lookoutd.json", "av/avd.json"}) {
        const auto path = etc(name);
        const auto saved = path + ".saved";
        fs::rename(path, saved);
        EXPECT_EQ(load_error(), "utility::json::read_contents - file not found at " + path) << name;
        fs::rename(saved, path);
    }
}

TEST_F(EnginesConfig, DataFilesThatMustBePresent) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"spool/iwf/iwflist.dat", "core::cfg::iwf_factory - '"},
        {"spool/ctiru/ctiru.dat", "core::cfg::ctiru_factory - '"},
        {"spool/files/contents.json", "core::config::files_loader - '"},
    };
    for (const auto& [rel, prefix] : cases) {
        const auto path = var(rel);
        fs::rename(path, path + ".saved");
        EXPECT_EQ(load_error(), prefix + path + "' is not accessible or does not exist") << rel;
        // A link counts when it leads to the file.
        fs::create_symlink(path + ".saved", path);
        EXPECT_EQ(load_error(), "") << rel;
        fs::remove(path);
        fs::rename(path + ".saved", path);
    }
}

TEST_F(EnginesConfig, TheFirstFailingPartInLoadOrderIsReported) {
    // adblock, privacy, adapt, iwf, ctiru, geoip, files, categories, custom, dynamic, adult, apps,
    // safesearch, gsb, av, gray
    fs::remove(etc("bypass.json"));
    fs::remove(etc("av/avd.json"));
    EXPECT_EQ(load_error(), "utility::json::read_contents - file not found at " + etc("av/avd.json"));
    fs::remove(etc("lookoutd.json"));
    EXPECT_EQ(load_error(), "utility::json::read_contents - file not found at " + etc("lookoutd.json"));
    fs::remove(etc("apps.json"));
    EXPECT_EQ(load_error(), "utility::json::read_contents - file not found at " + etc("apps.json"));
    fs::remove(etc("dynamic.json"));
    EXPECT_EQ(load_error(), "utility::json::read_contents - file not found at " + etc("dynamic.json"));
    fs::remove(etc("custom.json"));
    EXPECT_EQ(load_error(), "utility::json::read_contents - file not found at " + etc("custom.json"));
    fs::remove(var("spool/files/contents.json"));
    EXPECT_EQ(load_error(), "core::config::files_loader - '" + var("spool/files/contents.json") +
                                "' is not accessible or does not exist");
    fs::remove(var("spool/ctiru/ctiru.dat"));
    EXPECT_EQ(load_error(),
              "core::cfg::ctiru_factory - '" + var("spool/ctiru/ctiru.dat") + "' is not accessible or does not exist");
    fs::remove(var("spool/iwf/iwflist.dat"));
    EXPECT_EQ(load_error(),
              "core::cfg::iwf_factory - '" + var("spool/iwf/iwflist.dat") + "' is not accessible or does not exist");
    fs::remove(etc("privacy.json"));
    EXPECT_EQ(load_error(), "utility::json::read_contents - file not found at " + etc("privacy.json"));
    fs::remove(etc("adblock.json"));
    EXPECT_EQ(load_error(), "utility::json::read_contents - file not found at " + etc("adblock.json"));
}

TEST_F(EnginesConfig, FilesThatAreNotStrictJsonOrTooLarge) {
    const std::string parse = "utility::json::read_file - cannot parse contents as json, file: ";
    struct Case {
        const char* file;
        std::string text;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"lookoutd.json", "{\"api_key\": \"\", // none\n \"daemon_addr\": \"\", \"daemon_port\": 1, \"cache_clean\": 1}",
         parse + etc("lookoutd.json")},
        {"adblock.json", R"([{"id": "easylist", "format": "easylist"},])", parse + etc("adblock.json")},
        {"bypass.json", R"({"tokens": [], "strip_www": true, "include_children": true, "include_referer": false,
                            "cache_duration": 15,})",
         parse + etc("bypass.json")},
        {"dynamic.json", "", parse + etc("dynamic.json")},
    };
    for (const auto& c : cases) {
        const auto path = etc(c.file);
        std::ifstream in(path, std::ios::binary);
        const std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        write(path, c.text);
        EXPECT_EQ(load_error(), c.error) << c.file;
        write(path, saved);
    }

    // Exactly 10 MiB loads; one character more does not.
    std::string big = R"({"mode": 0})";
    big.resize(10485760, ' ');
    write(etc("av/avd.json"), big);
    EXPECT_EQ(load().av.mode, 0u);
    write(etc("av/avd.json"), big + " ");
    EXPECT_EQ(load_error(), "utility::json::read_contents - file is bigger than 10MB");
}

TEST_F(EnginesConfig, MissingKeysAndValuesOfAnotherKind) {
    struct Case {
        const char* file;
        std::string text;
        std::string error;
    };
    const std::string bypass_tail = R"("strip_www": true, "include_children": true, "include_referer": false, )"
                                    R"("cache_duration": 15})";
    const std::vector<Case> cases = {
        {"lookoutd.json", R"({"api_key": "", "daemon_addr": "127.0.0.1", "daemon_port": 18890})",
         "json - key \"cache_clean\" is missing"},
        {"lookoutd.json", R"({"api_key": "", "daemon_addr": "127.0.0.1", "daemon_port": 3.5, "cache_clean": 1})",
         "json - key \"daemon_port\" must be an integer within signed 32 bits"},
        {"lookoutd.json", R"({"api_key": "", "daemon_addr": "127.0.0.1", "daemon_port": 4294967296, "cache_clean": 1})",
         "json - key \"daemon_port\" must be an integer within signed 32 bits"},
        {"lookoutd.json", R"({"api_key": 1, "daemon_addr": "127.0.0.1", "daemon_port": 1, "cache_clean": 1})",
         "json - key \"api_key\" must be a string"},
        {"av/avd.json", R"({"mode": -1})", "json - key \"mode\" must be an unsigned integer within 64 bits"},
        {"av/avd.json", R"({"maxsize": 0})", "json - key \"mode\" is missing"},
        {"dynamic.json", R"({"check_delimiters": 1, "token_proximity": 4, "classifiers": []})",
         "json - key \"check_delimiters\" must be true or false"},
        {"dynamic.json", R"({"check_delimiters": true, "token_proximity": 4, "classifiers": [7]})",
         "json - classifier name must be a string"},
        {"bypass.json", R"({"tokens": [{"name": "a"}], )" + bypass_tail, "json - key \"value\" is missing"},
        {"bypass.json", R"({"tokens": [{"value": "a"}], )" + bypass_tail, "json - key \"name\" is missing"},
        {"bypass.json", R"({"tokens": ["a"], )" + bypass_tail, "json - bypass token must be an object"},
        {"bypass.json", R"({"tokens": [], "strip_www": true, "include_children": true, "cache_duration": 15})",
         "json - key \"include_referer\" is missing"},
        {"custom.json", R"([{"id": "staff"}])", "json - key \"format\" is missing"},
        {"custom.json", R"([{"format": "hosts"}])", "json - key \"id\" is missing"},
        {"custom.json", R"(["staff"])", "json - definition must be an object"},
    };
    for (const auto& c : cases) {
        const auto path = etc(c.file);
        std::ifstream in(path, std::ios::binary);
        const std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        write(path, c.text);
        EXPECT_EQ(load_error(), c.error) << c.file << ": " << c.text;
        write(path, saved);
    }
}

TEST_F(EnginesConfig, TopLevelValuesOfTheWrongKindFail) {
    write(etc("apps.json"), R"({"id": "main", "format": "json_v1"})");
    EXPECT_NE(load_error(), "");
    write(etc("apps.json"), "[]");
    write(etc("bypass.json"), "[]");
    EXPECT_NE(load_error(), "");
}

TEST_F(EnginesConfig, AnIdThatIsNotOnePlainFolderNameIsRefused) {
    const std::vector<std::pair<std::string, std::string>> refused = {
        {R"("../x")", "../x"},   {R"("..")", ".."},         {R"(".")", "."},
        {R"("")", ""},           {R"("a/b")", "a/b"},       {R"("/etc")", "/etc"},
        {R"("a b")", "a b"},     {R"("x\nforged")", "x\\x0aforged"},
        {R"("caf\u00e9")", "caf\\xc3\\xa9"},
    };
    for (const auto& [json_text, shown] : refused) {
        for (const char* list : {"adblock.json", "apps.json", "custom.json", "privacy.json"}) {
            write(etc(list), R"([{"id": )" + json_text + R"(, "format": "domains"}])");
            EXPECT_EQ(error_of([&] { flt::cfg::definitions_loader::load(etc(list)); }),
                      "flt::cfg::definitions_loader - invalid definition id '" + shown + "' in " + etc(list))
                << json_text;
        }
        write(etc("adblock.json"), R"([{"id": )" + json_text + R"(, "format": "easylist"}])");
        EXPECT_EQ(load_error(), "flt::cfg::definitions_loader - invalid definition id '" + shown + "' in " +
                                    etc("adblock.json"));
    }
    for (const char* list : {"adblock.json", "apps.json", "custom.json", "privacy.json"}) write(etc(list), "[]");
    // A long one is cut in the message.
    write(etc("custom.json"), R"([{"id": ")" + std::string(300, '/') + R"(", "format": "hosts"}])");
    EXPECT_EQ(load_error(), "flt::cfg::definitions_loader - invalid definition id '" + std::string(128, '/') +
                                "...' in " + etc("custom.json"));
    // Dots and dashes inside a name are fine.
    write(etc("custom.json"), R"([{"id": "a.b-c_D9", "format": "hosts"}, {"id": "..x", "format": "hosts"}])");
    EXPECT_EQ(flt::cfg::definitions_loader::load(etc("custom.json")).size(), 2u);
}

TEST_F(EnginesConfig, AClassifierNameMustStayInsideItsFolder) {
    write(etc("dynamic.json"), R"({"check_delimiters": true, "token_proximity": 4, "classifiers": ["../x"]})");
    EXPECT_EQ(load_error(), "flt::cfg::dynamic_factory - invalid classifier name '../x' in " + etc("dynamic.json"));
}

TEST_F(EnginesConfig, AbsentDataIsSkippedOtherFailuresOfTheTestRaise) {
    // Absent: not there, a file where a folder should be, a name too long for the file system.
    fs::remove_all(var("spool/adblock/easylist"));
    write(var("spool/adblock/easylist"), "a file, not a folder");
    const std::string long_id(300, 'l');
    write(etc("adblock.json"), R"([{"id": "easylist", "format": "easylist"}, {"id": ")" + long_id +
                                   R"(", "format": "easylist"}, {"id": "regional.de", "format": "easylist"}])");
    EXPECT_EQ(load().adblock.lists, strings{var("spool/adblock/regional.de/easylist")});

    // A loop of links is no answer to "is it there": the load fails with the file-system error.
    struct Case {
        std::string looped;
    };
    const std::vector<Case> cases = {
        {var("spool/adblock/regional.de/easylist")},
        {var("spool/apps/main")},
        {var("spool/categories_custom/guests/hosts")},
        {var("spool/iwf/iwflist.dat")},
        {var("spool/files/contents.json")},
    };
    for (const auto& c : cases) {
        const auto saved = c.looped + ".saved";
        fs::rename(c.looped, saved);
        fs::create_symlink(c.looped + ".b", c.looped);
        fs::create_symlink(c.looped, c.looped + ".b");
        try {
            load();
            ADD_FAILURE() << c.looped << " loaded";
        } catch (const fs::filesystem_error& e) {
            EXPECT_EQ(e.path1().string(), c.looped);
            EXPECT_NE(std::string(e.what()).find("exists"), std::string::npos) << e.what();
        }
        fs::remove(c.looped);
        fs::remove(c.looped + ".b");
        fs::rename(saved, c.looped);
    }
    EXPECT_EQ(load_error(), "");
}

TEST_F(EnginesConfig, EmptyListsGiveEmptySets) {
    for (const char* list : {"adblock.json", "privacy.json", "apps.json", "custom.json"}) write(etc(list), "[]");
    const auto c = load();
    EXPECT_TRUE(c.adblock.lists.empty());
    EXPECT_TRUE(c.privacy.lists.empty());
    EXPECT_TRUE(c.apps.empty());
    EXPECT_TRUE(c.custom.empty());
    EXPECT_EQ(c.adblock.temp_folder, var("temp"));
}

}  // namespace
