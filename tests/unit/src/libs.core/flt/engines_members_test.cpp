// The bundle's members as each build leaves them: the three of the first build, the ad-block and
// privacy kernels of the full one, the members whose input is absent, and the order in which the
// full build's steps fail.
#include <filesystem>
#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs.core/ads/adapt.hpp"
#include "libs.core/ads/kernel.hpp"
#include "libs.core/flt/engines.hpp"
#include "tests/unit/support/error_of.hpp"
#include "tests/unit/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using ostrany::test::error_of;

// The folders every build needs (the category detector's), no other input.
class EnginesMembers : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* folder : {"temp", "categories_manual", "categories_ai", "spool/adblock", "spool/privacy"})
            fs::create_directories(dir_.path() / folder);
        temp_ = (dir_.path() / "temp").string();
        config_.categories = {(dir_.path() / "categories").string(), (dir_.path() / "categories_ai").string(),
                              (dir_.path() / "categories_manual").string(), temp_};
        config_.adblock.temp_folder = temp_;
        config_.privacy.temp_folder = temp_;
        config_.gsb.daemon_addr = "127.0.0.1";  // without a key no client is made, whatever the address
        config_.av.temp_folder = temp_;
    }

    std::string install(const std::string& module, const std::string& id, const std::string& text) {
        fs::create_directories(dir_.path() / "spool" / module / id);
        return dir_.write("spool/" + module + "/" + id + "/easylist", text);
    }

    std::vector<std::string> temp_entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(temp_)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    ostrany::test::temp_dir dir_;
    std::string temp_;
    flt::cfg::engines_config config_;
};

ads::block::request url_request(const std::string& url, const std::string& host) {
    ads::block::request r;
    r.url = url;
    r.host = host;
    return r;
}

// Whether each member is filled, in declaration order.
std::vector<bool> filled(const flt::engines& e) {
    return {bool(e.tlds),     bool(e.adblock),  bool(e.privacy),    bool(e.adblock_hide), bool(e.privacy_hide),
            bool(e.adapt),    bool(e.categories), bool(e.ctiru),    bool(e.contents),     bool(e.custom),
            bool(e.weighted), bool(e.heuristics), bool(e.iwf),      bool(e.geoip),        bool(e.gsb),
            bool(e.av),       bool(e.apps),     bool(e.dynamic),    bool(e.safe_search),  bool(e.gray)};
}

TEST_F(EnginesMembers, EachBuildFillsItsMembersOnly) {
    // The first build: the category detector, the application engine and the bypass-token engine.
    const std::vector<bool> minimal{false, false, false, false, false, false, true,  false, false, false,
                                    false, false, false, false, false, false, true,  false, false, true};
    EXPECT_EQ(filled(*flt::engines_factory::construct(config_)), minimal);
    EXPECT_TRUE(temp_entries().empty());  // no list copies yet

    // The full build over inputs that no policy uses: the unconditional members and nothing else,
    // the URL and hiding kernels even without a single list.
    const std::vector<bool> full{true,  true,  true,  true,  true,  false, true, false, false, false,
                                 false, false, false, false, false, false, true, false, false, true};
    const auto bundle = flt::engines_factory::construct_all(config_);
    EXPECT_EQ(filled(*bundle), full);
    ads::block::result r{"x", "y"};
    bundle->adblock->check(r, url_request("http://ads.example/", "ads.example"), {"easylist"});
    EXPECT_EQ(r, ads::block::result{});
    ads::hide::answer a{"x", "y"};
    bundle->adblock_hide->check(a, "www.example", {"div", {"banner"}, {}}, {"easylist"});
    EXPECT_EQ(a, ads::hide::answer{});
}

// A configured folder of user styles and scripts gives the adaptation engine, even when it is empty.
TEST_F(EnginesMembers, TheAdaptationEngineIsBuiltFromItsFolder) {
    fs::create_directories(dir_.path() / "spool/adapt");
    dir_.write("spool/adapt/.keep", "");
    dir_.write("spool/adapt/site.css", "// @match https://site.example/\n// ==/UserCSS==\np{}");
    config_.adapt = (dir_.path() / "spool/adapt").string();
    const auto bundle = flt::engines_factory::construct_all(config_);
    ASSERT_TRUE(bundle->adapt);
    ads::adapt::answer a;
    bundle->adapt->adapt(a, "site.example", 3);
    EXPECT_EQ(a.names, "site.css");
}

// Each list is known by the whole name of its folder, dots and all, in the URL and the hiding kernels.
TEST_F(EnginesMembers, TheListKernelsNameEachListByItsWholeFolderName) {
    config_.adblock.lists = {install("adblock", "easylist", "||ads.example^\n##.banner\n"),
                             install("adblock", "easy.list.v2", "||promo.example^\n###top-promo\n")};
    config_.privacy.lists = {install("privacy", "tracking", "||track.example^\n##.pixel\n")};
    auto bundle = flt::engines_factory::construct_all(config_);

    const struct {
        const std::shared_ptr<ads::block::ikernel>& kernel;
        std::string url;
        std::set<std::string> enabled;
        std::string list;
    } urls[] = {
        {bundle->adblock, "http://ads.example/a.js", {"easylist", "easy.list.v2"}, "easylist"},
        {bundle->adblock, "http://promo.example/", {"easy.list.v2"}, "easy.list.v2"},
        {bundle->adblock, "http://promo.example/", {"easy.list"}, ""},  // the stem is no list id
        {bundle->adblock, "http://track.example/", {"tracking"}, ""},   // a privacy list
        {bundle->privacy, "http://track.example/", {"tracking"}, "tracking"},
        {bundle->privacy, "http://ads.example/", {"easylist"}, ""},
    };
    for (const auto& u : urls) {
        ads::block::result r;
        const std::string host = u.url.substr(7, u.url.find('/', 7) - 7);
        u.kernel->check(r, url_request(u.url, host), u.enabled);
        EXPECT_EQ(r.list_id, u.list) << u.url;
    }

    const struct {
        const std::shared_ptr<ads::hide::ikernel>& kernel;
        flt::htm::element element;
        std::set<std::string> enabled;
        std::string list;
    } hidden[] = {
        {bundle->adblock_hide, {"div", {"banner"}, {}}, {"easylist"}, "easylist"},
        {bundle->adblock_hide, {"div", {}, {"top-promo"}}, {"easy.list.v2"}, "easy.list.v2"},
        {bundle->adblock_hide, {"div", {}, {"top-promo"}}, {"easy.list"}, ""},
        {bundle->adblock_hide, {"img", {"pixel"}, {}}, {"tracking"}, ""},
        {bundle->privacy_hide, {"img", {"pixel"}, {}}, {"tracking"}, "tracking"},
    };
    for (const auto& h : hidden) {
        ads::hide::answer a;
        h.kernel->check(a, "www.site.example", h.element, h.enabled);
        EXPECT_EQ(a.list, h.list) << h.element.tag;
    }

    // The URL kernels read private copies, removed with the bundle.
    const auto copies = temp_entries();
    ASSERT_EQ(copies.size(), 2u);
    EXPECT_EQ(copies[0].rfind("adblock_", 0), 0u);
    EXPECT_EQ(copies[1].rfind("privacy_", 0), 0u);
    bundle.reset();
    EXPECT_TRUE(temp_entries().empty());
}

TEST_F(EnginesMembers, TheFirstFailingStepEndsTheBuildWithItsError) {
    const auto missing = (dir_.path() / "missing").string();
    const struct {
        const char* defect;
        std::function<void(flt::cfg::engines_config&)> apply;
        std::string error_part;  // the error holds this text
    } cases[] = {
        {"no adblock temp folder", [&](auto& c) { c.adblock.temp_folder = missing; }, "create_directory"},
        {"no privacy temp folder", [&](auto& c) { c.privacy.temp_folder = missing; }, "create_directory"},
        {"a list vanished", [&](auto& c) { c.adblock.lists = {missing + "/gone/easylist"}; }, "copy_file"},
        // The category sources come first, the lists before the geo-IP checks.
        {"categories then lists",
         [&](auto& c) {
             c.categories.manual = missing;
             c.adblock.temp_folder = missing;
         },
         "the passed in path is not a folder:" + missing},
        {"lists then geo-IP",
         [&](auto& c) {
             c.privacy.temp_folder = missing;
             c.geoip = {"one"};
         },
         "create_directory"},
        {"no adapt folder", [&](auto& c) { c.adapt = missing; },
         "adb::adapt::engine_factory - passed in folder does not exist or not accessible: " + missing},
        {"lists then adapt",
         [&](auto& c) {
             c.privacy.temp_folder = missing;
             c.adapt = missing;
         },
         "create_directory"},
        {"adapt then geo-IP",
         [&](auto& c) {
             c.adapt = missing;
             c.geoip = {"one"};
         },
         "adb::adapt::engine_factory"},
    };
    for (const auto& c : cases) {
        auto config = config_;
        c.apply(config);
        const auto error = error_of([&] { flt::engines_factory::construct_all(config); });
        EXPECT_NE(error.find(c.error_part), std::string::npos) << c.defect << ": " << error;
        // A failed build leaves no private copy behind.
        EXPECT_TRUE(temp_entries().empty()) << c.defect;
    }
}

}  // namespace
