#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs.core/flt/engines_config.hpp"
#include "libs/blogic_config_factory/policy.hpp"
#include "libs/kernel_app/construct.hpp"

namespace {

using policies_t = std::vector<br::cfg::policy>;
using strings = std::set<std::string>;

// Two policies with nothing switched on; each test turns on what it needs.
policies_t two_policies() {
    br::cfg::policy office, def;
    office.name = "office";
    def.name = "default";
    return {office, def};
}

// A configuration in which every engine input is present, as an installation with all data has it.
flt::cfg::engines_config full_config() {
    flt::cfg::engines_config c;
    c.adblock.lists = {"/v/spool/adblock/A/easylist", "/v/spool/adblock/B/easylist"};
    c.privacy.lists = {"/v/spool/privacy/easyprivacy/easylist"};
    c.adapt = "/v/spool/adapt";
    c.geoip = {"/v/spool/geoip/p/db/ip4/IP2LOCATION-LITE-DB1.CSV", "/v/spool/geoip/p/db/ip6/IP2LOCATION-LITE-DB1.IPV6.CSV"};
    c.custom = {{"domains", "/v/spool/categories_custom/staff/domains"},
                {"hosts", "/v/spool/categories_custom/contractors/hosts"}};
    c.files = {"/v/spool/files/contents.json"};
    c.adult.weighted = {"/v/spool/adult/weighted.json"};
    c.adult.heuristics = {"/v/spool/adult/heuristics.json"};
    c.iwf = {"/v/spool/iwf/iwflist.dat"};
    c.ctiru = {"/v/spool/ctiru/ctiru.dat"};
    c.gsb.api_key = "key";
    c.av.mode = 1;
    c.apps = {"/v/spool/apps/main"};
    return c;
}

TEST(PruneEngines, AdListsKeepOnlyWhatSomePolicyNames) {
    auto config = full_config();
    auto policies = two_policies();
    policies[0].rules.ads = {"A", "missing"};
    policies[0].rules.htm.ads = policies[0].rules.ads;
    kernel_app::prune_engines_config(config, policies);
    EXPECT_EQ(config.adblock.lists, strings{"/v/spool/adblock/A/easylist"});
    // A name with no installed list stays while another list is loaded.
    EXPECT_EQ(policies[0].rules.ads, (strings{"A", "missing"}));
}

TEST(PruneEngines, ListReferencesAreClearedWhenNoListIsLeft) {
    struct Case {
        const char* what;
        std::function<void(flt::cfg::engines_config&)> installed;
        std::function<void(br::cfg::policy&)> name_lists;
        std::function<bool(const flt::cfg::engines_config&)> lists_empty;
        std::function<bool(const br::cfg::policy&)> references_empty;
    };
    const std::vector<Case> cases = {
        {"ads, named but not installed", [](auto&) {},
         [](auto& p) { p.rules.ads = p.rules.htm.ads = {"C"}; },
         [](const auto& c) { return c.adblock.lists.empty(); },
         [](const auto& p) { return p.rules.ads.empty() && p.rules.htm.ads.empty(); }},
        {"ads, no list installed", [](auto& c) { c.adblock.lists.clear(); },
         [](auto& p) { p.rules.ads = p.rules.htm.ads = {"A"}; },
         [](const auto& c) { return c.adblock.lists.empty(); },
         [](const auto& p) { return p.rules.ads.empty() && p.rules.htm.ads.empty(); }},
        {"privacy", [](auto&) {},
         [](auto& p) { p.rules.privacy = p.rules.htm.privacy = {"other"}; },
         [](const auto& c) { return c.privacy.lists.empty(); },
         [](const auto& p) { return p.rules.privacy.empty() && p.rules.htm.privacy.empty(); }},
        {"custom categories", [](auto&) {},
         [](auto& p) { p.rules.custom = {"domains", "hosts"}; },  // formats are not identifiers
         [](const auto& c) { return c.custom.empty(); },
         [](const auto& p) { return p.rules.custom.empty(); }},
    };
    for (const auto& c : cases) {
        auto config = full_config();
        c.installed(config);
        auto policies = two_policies();
        for (auto& p : policies) c.name_lists(p);
        kernel_app::prune_engines_config(config, policies);
        EXPECT_TRUE(c.lists_empty(config)) << c.what;
        for (const auto& p : policies) EXPECT_TRUE(c.references_empty(p)) << c.what << " " << p.name;
    }
}

TEST(PruneEngines, CustomListsAreKeptByTheirFolderName) {
    auto config = full_config();
    auto policies = two_policies();
    policies[1].rules.custom = {"contractors"};
    kernel_app::prune_engines_config(config, policies);
    EXPECT_EQ(config.custom, (std::set<std::pair<std::string, std::string>>{
                                 {"hosts", "/v/spool/categories_custom/contractors/hosts"}}));
    EXPECT_EQ(policies[1].rules.custom, strings{"contractors"});
}

TEST(PruneEngines, InputsNoPolicyUsesAreEmptied) {
    struct Case {
        const char* what;
        std::function<void(br::cfg::policy&)> use;
        std::function<bool(const flt::cfg::engines_config&)> present;
    };
    const std::vector<Case> cases = {
        {"adaptation, css", [](auto& p) { p.rules.htm.adapt.adapt_css = true; }, [](const auto& c) { return !c.adapt.empty(); }},
        {"adaptation, js", [](auto& p) { p.rules.htm.adapt.adapt_js = true; }, [](const auto& c) { return !c.adapt.empty(); }},
        {"ctiru", [](auto& p) { p.rules.ctiru = true; }, [](const auto& c) { return !c.ctiru.empty(); }},
        {"iwf", [](auto& p) { p.rules.iwf = true; }, [](const auto& c) { return !c.iwf.empty(); }},
        {"geoip", [](auto& p) { p.rules.geoip = {"US"}; }, [](const auto& c) { return c.geoip.size() == 2; }},
        {"apps, blocked", [](auto& p) { p.rules.apps = {"chatgpt"}; }, [](const auto& c) { return !c.apps.empty(); }},
        {"apps, excluded only", [](auto& p) { p.exclusions.apps["dropbox"] = 0x4; },
         [](const auto& c) { return !c.apps.empty(); }},
        {"file contents", [](auto& p) { p.rules.cnt.file_contents = {"exe"}; }, [](const auto& c) { return !c.files.empty(); }},
        {"full-text phrases", [](auto& p) { p.rules.lang.phr.enable = p.rules.htm.phr.enable = true; },
         [](const auto& c) { return !c.adult.weighted.empty(); }},
    };
    for (const auto& c : cases) {
        auto unused = full_config();
        auto policies = two_policies();
        kernel_app::prune_engines_config(unused, policies);
        EXPECT_FALSE(c.present(unused)) << c.what << " with no policy using it";

        auto used = full_config();
        policies = two_policies();
        c.use(policies[1]);
        kernel_app::prune_engines_config(used, policies);
        EXPECT_TRUE(c.present(used)) << c.what << " with a policy using it";
    }
}

TEST(PruneEngines, PartsThatAreNeverEmptied) {
    auto config = full_config();
    config.safesearch = "/v/spool/adult/safesearch.json";
    config.categories.database = "/v/spool/categories";
    config.dynamic.classifiers = {"software"};
    auto policies = two_policies();  // nothing switched on: no heuristics, no full-text detection
    kernel_app::prune_engines_config(config, policies);
    EXPECT_TRUE(config.adult.weighted.empty());
    EXPECT_EQ(config.adult.heuristics, strings{"/v/spool/adult/heuristics.json"});
    EXPECT_EQ(config.safesearch, "/v/spool/adult/safesearch.json");
    EXPECT_EQ(config.categories.database, "/v/spool/categories");
    EXPECT_EQ(config.dynamic.classifiers, strings{"software"});
}

TEST(PruneEngines, SafeBrowsingNeedsAnApiKey) {
    for (const bool keyed : {true, false}) {
        auto config = full_config();
        if (!keyed) config.gsb.api_key.clear();
        auto policies = two_policies();
        for (auto& p : policies) p.rules.gsb = true;
        kernel_app::prune_engines_config(config, policies);
        for (const auto& p : policies) EXPECT_EQ(p.rules.gsb, keyed) << p.name;
    }
}

TEST(PruneEngines, AntivirusRunsOnlyWhenConfiguredAndUsed) {
    struct Case {
        std::uint64_t configured;
        std::uint64_t office_mode;
        std::uint64_t engines_after;
        std::uint64_t office_after;
    };
    const std::vector<Case> cases = {
        {1, 2, 1, 2},  // configured and used: both stay
        {1, 0, 0, 0},  // configured, no policy scans: the engines go without antivirus
        {0, 2, 0, 0},  // not configured: no policy scans
    };
    for (const auto& c : cases) {
        auto config = full_config();
        config.av.mode = c.configured;
        auto policies = two_policies();
        policies[0].rules.av.mode = c.office_mode;
        kernel_app::prune_engines_config(config, policies);
        EXPECT_EQ(config.av.mode, c.engines_after) << c.configured << "/" << c.office_mode;
        EXPECT_EQ(policies[0].rules.av.mode, c.office_after) << c.configured << "/" << c.office_mode;
    }
}

}  // namespace
