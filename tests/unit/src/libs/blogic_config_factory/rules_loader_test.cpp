#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "include.core/cats/names.hpp"
#include "libs/blogic_config_factory/rules_loader.hpp"
#include "tests/unit/support/error_of.hpp"
#include "tests/unit/support/json_edit.hpp"

namespace fs = std::filesystem;
namespace ip = utility::ip;
using ostrany::test::edited;
using ostrany::test::error_of;

namespace {

// A copy of the fixture's etc folder per test, so that a test may change the shared files.
class RulesLoader : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("ostrany-rules-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_);
        fs::copy(fs::path(OSTRANY_SOURCE_DIR) / "tests/fixtures/config/rules/etc", root_ / "etc", fs::copy_options::recursive);
        fs::create_directories(root_ / "var/temp");
    }
    void TearDown() override { fs::remove_all(root_); }

    std::string etc() const { return (root_ / "etc").string(); }
    std::string temp() const { return (root_ / "var/temp").string(); }

    static boost::json::value policy_rules() { return ostrany::test::read_json_fixture("config/rules/policy_rules.json"); }

    // Changes one value of a shared file of the etc folder.
    void edit_file(const std::string& name, const char* path, const std::optional<std::string>& value) {
        const auto p = root_ / "etc" / name;
        std::ifstream in(p);
        std::stringstream ss;
        ss << in.rdbuf();
        const auto doc = edited(boost::json::parse(ss.str()), path, value);
        std::ofstream(p, std::ios::trunc) << boost::json::serialize(doc);
    }

    br::cfg::rules load(const boost::json::value& v) const { return br::cfg::rules_loader(etc(), temp()).load(v); }
    std::string error_loading(const boost::json::value& v) const { return error_of([&] { load(v); }); }

    fs::path root_;
};

std::uint64_t mask(std::initializer_list<const char*> names) {
    std::uint64_t m = 0;
    for (const char* n : names) m |= cats::category_to_bit(n);
    return m;
}

TEST_F(RulesLoader, FixtureLoadsEveryMember) {
    const auto r = load(policy_rules());

    EXPECT_EQ(r.ads, (std::set<std::string>{"ads_extra", "easylist"}));
    EXPECT_EQ(r.privacy, (std::set<std::string>{"easyprivacy"}));
    EXPECT_TRUE(r.iwf);
    EXPECT_FALSE(r.ctiru);
    EXPECT_EQ(r.cats.blocked_categories, mask({"gambling", "nudity_pornography"}));
    EXPECT_TRUE(r.cats.block_noncategorized_domains);
    EXPECT_EQ(r.custom, (std::set<std::string>{"contractors", "staff_blocklist"}));

    EXPECT_EQ(r.tenants.google_apps_allowed_domains, "example.com");
    EXPECT_EQ(r.tenants.ms_restrict_context, "ctx-1");
    EXPECT_EQ(r.tenants.ms_restrict_tenants, "example.onmicrosoft.com");
    EXPECT_EQ(r.tenants.ms_restrict_policy, "");
    EXPECT_EQ(r.tenants.chatgpt_allowed_workspaces, "ws-1");
    EXPECT_EQ(r.tenants.chatgpt_anonymous_urls, (std::set<std::string>{"https://chat.openai.com/", "https://chatgpt.com/"}));
    EXPECT_TRUE(r.tenants.chatgpt_block_anonymous);
    EXPECT_TRUE(r.tenants.block_ms_consumer_applications);
    EXPECT_TRUE(r.tenants.enable_safe_search);
    EXPECT_EQ(r.youtube, 1);

    EXPECT_EQ(r.geoip, (std::set<std::string>{"FR", "US"}));

    const auto trusted = mask({"news_media", "education_science_research"});
    for (const auto* t : {&r.heu.trust, &r.lang.trust, &r.htm.trust}) {
        EXPECT_TRUE(t->enabled);
        EXPECT_EQ(t->trusted, trusted);
    }
    EXPECT_TRUE(r.heu.enable_heuristics);
    EXPECT_EQ(r.heu.maximum_weight, 9999);
    for (const auto* d : {&r.heu.dyn, &r.lang.dyn, &r.htm.dyn}) {
        EXPECT_TRUE(d->enabled);
        EXPECT_EQ(d->classify_type, 2);
        EXPECT_DOUBLE_EQ(d->probability, 0.4);
        EXPECT_EQ(d->classifiers, mask({"gambling", "dating"}));
    }
    EXPECT_EQ(r.heu.cats.blocked_categories, r.cats.blocked_categories);
    EXPECT_EQ(r.lang.cats.blocked_categories, r.cats.blocked_categories);
    EXPECT_EQ(r.htm.cats.blocked_categories, r.cats.blocked_categories);

    EXPECT_TRUE(r.lang.phr.enable);
    EXPECT_EQ(r.lang.phr.maximum_weight, 9999);
    EXPECT_EQ(r.lang.phr.maximum_size, 2097152u);
    EXPECT_EQ(r.lang.max_size, 2097152u);
    EXPECT_EQ(r.htm.max_size, 2097152u);
    EXPECT_EQ(r.lang.scannable, (std::set<std::string>{"text/csv"}));

    EXPECT_TRUE(r.htm.options.scan_javascript);
    EXPECT_FALSE(r.htm.options.scan_links);
    EXPECT_TRUE(r.htm.options.parse_links);
    EXPECT_FALSE(r.htm.options.mangle_id);
    EXPECT_TRUE(r.htm.options.mangle_all);
    EXPECT_TRUE(r.htm.adapt.adapt_css);
    EXPECT_FALSE(r.htm.adapt.adapt_js);
    EXPECT_EQ(r.htm.ads, r.ads);
    EXPECT_EQ(r.htm.privacy, r.privacy);

    EXPECT_TRUE(r.gsb);
    EXPECT_EQ(r.apps, (std::set<std::string>{"chatgpt", "social/*"}));
    EXPECT_EQ(r.adv, "acl office src 10.0.0.0/8\nhttp_access deny !office\n");

    EXPECT_EQ(r.proto.domains.size(), 1u);
    EXPECT_EQ(r.proto.domains.count("ads.example.com"), 1u);
    EXPECT_EQ(r.proto.domains_regex.count("^track[0-9]+\\.example$"), 1u);
    EXPECT_EQ(r.proto.urls.count("https?://Example\\.com/Private/.*"), 1u);
    EXPECT_EQ(r.proto.useragents.count("curl/.*"), 1u);
    EXPECT_TRUE(r.proto.block_domain_fronting);
    EXPECT_EQ(r.proto.http_ports, (std::set<std::string>{"80", "8080", "81"}));
    EXPECT_EQ(r.proto.https_ports, (std::set<std::string>{"443"}));
    EXPECT_EQ(r.proto.ips_v4.size(), 1u);
    EXPECT_EQ(r.proto.ranges_v4.size(), 1u);
    EXPECT_EQ(r.proto.subnets_v4.size(), 1u);
    EXPECT_EQ(r.proto.ips_v6.size(), 2u);

    EXPECT_EQ(r.cnt.file_names, (std::set<std::string>{"Setup.*\\.EXE"}));
    EXPECT_EQ(r.cnt.charsets, (std::set<std::string>{"iso-8859-1"}));
    EXPECT_EQ(r.cnt.content_types, (std::set<std::string>{"application/x-msdownload"}));
    EXPECT_EQ(r.cnt.file_contents, (std::set<std::string>{" zip ", "exe"}));
    EXPECT_EQ(r.cnt.max_first_bytes, 256u);
    EXPECT_EQ(r.cnt.max_size, 5242880u);

    EXPECT_EQ(r.av.folder, temp());
    EXPECT_EQ(r.av.mode, 1u);
    EXPECT_EQ(r.av.maxsize, 1048576u);  // 0 in avd.json
    EXPECT_TRUE(r.av.fail_safe);
    EXPECT_EQ(r.av.targets, (std::set<std::string>{"application/", "text/x-script"}));
    EXPECT_TRUE(r.av.exclusions.empty());
}

TEST_F(RulesLoader, OneChangeVariantsOfThePolicyFailWithTheirTexts) {
    struct Case {
        const char* path;
        std::optional<std::string> value;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"tenants/restrict_youtube", "3", "load_youtube - unknown restrict mode: 3"},
        {"tenants/restrict_youtube", "-1", "json - key \"restrict_youtube\" must be an unsigned integer within 64 bits"},
        {"tenants/enable_ms_tentant_restrictions", std::nullopt, "json - key \"enable_ms_tentant_restrictions\" is missing"},
        {"block_adult/heuristics_maximum_weight", "0", "heuristics_maximum_weight value must be > 0"},
        {"block_adult/heuristics_maximum_weight", "-5", "heuristics_maximum_weight value must be positive and > 0"},
        {"block_adult/heuristics_maximum_weight", "3000000000",
         "json - key \"heuristics_maximum_weight\" must be an integer within signed 32 bits"},
        {"block_adult/fulltext_detection_maximum_weight", "0", "fulltext_detection_maximum_weight value must be > 0"},
        {"block_adult/trust_allowed_categories", std::nullopt, "json - key \"trust_allowed_categories\" is missing"},
        {"block_categories_custom", std::nullopt, "json - key \"block_categories_custom\" is missing"},
        {"block_categories/block_iwf", "\"yes\"", "json - a blocklist switch must be true or false"},
        {"block_categories/blocked_categories", "{}", "json - key \"blocked_categories\" must be an array"},
        {"block_geoip/0/comment", std::nullopt, "json - key \"comment\" is missing"},
        {"dynamic_categorization/probability", "0.5", "json - key \"probability\" must be an unsigned integer within 64 bits"},
        {"html/mangle_all", std::nullopt, "json - key \"mangle_all\" is missing"},
        {"adapt", std::nullopt, "json - key \"adapt\" is missing"},
        {"safe_browsing", "true", "json - key \"safe_browsing\" must be an object"},
        {"block_apps/0", "\"chatgpt\"", "json - an item must be an object"},
        {"block_domains_regex/0/value", "\"(\"",
         "policy::load_http - cannot parse invalid domain name regex '(; error: missing ): ("},
        {"block_domains_ip/0/value", "\"host.example\"",
         "policy::load_rule_http - can not parse string into IP address, range or subnet: 'host.example"},
        {"max_size", std::nullopt, "json - key \"max_size\" is missing"},
        {"block_file_size/enable", "1", "json - key \"enable\" must be true or false"},
        {"block_advanced/value", std::nullopt, "json - key \"value\" is missing"},
        {"av/enable", std::nullopt, "json - key \"enable\" is missing"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_loading(edited(policy_rules(), c.path, c.value)), c.error) << c.path;
    EXPECT_EQ(error_loading(boost::json::array{}), "json - \"rules\" must be an object");
}

TEST_F(RulesLoader, SharedFileVariantsFailWithTheirTexts) {
    struct Case {
        const char* file;
        const char* path;
        std::optional<std::string> value;
        std::string error;
    };
    const std::string etc_dir = etc();
    const std::vector<Case> cases = {
        {"tenants.json", "ms_restrict_tenants", "\" \"",
         "br::tenants::cfg::loader - if Microsoft Azure Tenant restrictions are to be used and Context is set, then "
         "please set either Tenants or PolicyID"},
        {"tenants.json", "google_apps_allowed_domains", "\"  \"",
         "cannot enable google apps restrictions without header value configured"},
        {"tenants.json", "chatgpt_allowed_workspaces", "\"\"", "cannot enable chatgpt restrictions without header value configured"},
        {"tenants.json", "chatgpt_anonymous_urls", "[\" \", \"\"]", "cannot block anon chatgpt without urls configured"},
        {"tenants.json", "ms_restrict_context", "\"\"",
         "cannot enable microsoft context restrictions without header value configured"},
        {"tenants.json", "chatgpt_allowed_workspaces", std::nullopt, "json - key \"chatgpt_allowed_workspaces\" is missing"},
        // The values become request header values: a line break or NUL would inject a header.
        {"tenants.json", "ms_restrict_tenants", "\"a.example\\r\\nX-Evil: 1\"",
         "br::tenants::cfg::loader - value of 'ms_restrict_tenants' holds a control character"},
        {"tenants.json", "chatgpt_allowed_workspaces", "\"ws\\n\"",
         "br::tenants::cfg::loader - value of 'chatgpt_allowed_workspaces' holds a control character"},
        {"tenants.json", "google_apps_allowed_domains", "\"a\\u0000b\"",
         "br::tenants::cfg::loader - value of 'google_apps_allowed_domains' holds a control character"},
        {"geoip.json", "apikey", "7", "json - key \"apikey\" must be a string"},
        {"adult.json", "trusted", std::nullopt, "json - key \"trusted\" is missing"},
        {"adult.json", "scannable", std::nullopt, "json - key \"scannable\" is missing"},
        {"av/avd.json", "mode", "-1", "json - key \"mode\" must be an unsigned integer within 64 bits"},
        {"av/avd.json", "fail_safe", "0", "json - key \"fail_safe\" must be true or false"},
        {"av/avd.json", "targets/content_types", std::nullopt, "json - key \"content_types\" is missing"},
    };
    for (const auto& c : cases) {
        SetUp();  // a fresh copy of the shared files
        edit_file(c.file, c.path, c.value);
        EXPECT_EQ(error_loading(policy_rules()), c.error) << c.file << " " << c.path;
    }
    SetUp();
    fs::remove(root_ / "etc/av/avd.json");
    EXPECT_EQ(error_loading(policy_rules()), "utility::json::read_contents - file not found at " + etc_dir + "/av/avd.json");
    SetUp();
    fs::remove(root_ / "etc/geoip.json");
    EXPECT_EQ(error_loading(policy_rules()), "utility::json::read_contents - file not found at " + etc_dir + "/geoip.json");
}

TEST_F(RulesLoader, SwitchedOffRestrictionsEmptyTheirHeaderValues) {
    auto doc = edited(policy_rules(), "tenants/enable_ms_tentant_restrictions", "false");
    doc = edited(doc, "tenants/enable_google_apps", "false");
    doc = edited(doc, "tenants/chatgpt_enable_restrictions", "false");
    doc = edited(doc, "tenants/chatgpt_block_anonymous", "false");
    const auto r = load(doc);
    EXPECT_EQ(r.tenants.ms_restrict_context, "");
    EXPECT_EQ(r.tenants.ms_restrict_tenants, "");
    EXPECT_EQ(r.tenants.google_apps_allowed_domains, "");
    EXPECT_EQ(r.tenants.chatgpt_allowed_workspaces, "");
    EXPECT_FALSE(r.tenants.chatgpt_block_anonymous);
    EXPECT_EQ(r.tenants.chatgpt_anonymous_urls.size(), 2u);  // addresses are no header value
    for (const char* mode : {"0", "2"}) EXPECT_EQ(load(edited(policy_rules(), "tenants/restrict_youtube", mode)).youtube, mode[0] - '0');

    // The tenants.json check stands whatever the policy's switches say.
    edit_file("tenants.json", "ms_restrict_tenants", "\"\"");
    EXPECT_NE(error_loading(doc).find("br::tenants::cfg::loader - "), std::string::npos);
}

TEST_F(RulesLoader, WithoutAGeoipKeyThePolicysCountriesAreNotRead) {
    edit_file("geoip.json", "apikey", "\" \\t \"");
    const auto r = load(edited(policy_rules(), "block_geoip", std::nullopt));
    EXPECT_TRUE(r.geoip.empty());
}

TEST_F(RulesLoader, SharedFilesAreReadAgainForEveryPolicy) {
    const br::cfg::rules_loader loader(etc(), temp());
    EXPECT_EQ(loader.load(policy_rules()).lang.scannable, (std::set<std::string>{"text/csv"}));
    edit_file("adult.json", "scannable", "[\"  \"]");
    edit_file("adult.json", "trusted", "[\"WEBMAIL\"]");
    const auto r = loader.load(policy_rules());
    EXPECT_EQ(r.lang.scannable, br::cfg::rules{}.lang.scannable);  // an empty list gives the defaults
    EXPECT_EQ(r.htm.trust.trusted, mask({"webmail"}));
}

TEST_F(RulesLoader, AntivirusOffNeedsNoAvdFile) {
    fs::remove(root_ / "etc/av/avd.json");
    const auto r = load(edited(policy_rules(), "av/enable", "false"));
    EXPECT_EQ(r.av.mode, 0u);
    EXPECT_EQ(r.av.folder, "");
    EXPECT_EQ(r.av.maxsize, 10485760u);
    EXPECT_EQ(r.av.exclusions, br::cfg::rules{}.av.exclusions);
}

TEST_F(RulesLoader, ThePolicysFaultsAreReportedInStepOrder) {
    // One fault per step, in the order the steps run: any two together report the earlier one.
    struct Fault {
        const char* path;
        std::optional<std::string> value;
        std::string error;
    };
    const std::vector<Fault> steps = {
        {"tenants/enable_google_apps", std::nullopt, "json - key \"enable_google_apps\" is missing"},
        {"block_geoip", "{}", "json - key \"block_geoip\" must be an array"},
        {"block_ads", "5", "json - a list of list identifiers must be an array"},
        {"block_categories/block_ctiru", std::nullopt, "json - key \"block_ctiru\" is missing"},
        {"block_categories/blocked_categories", std::nullopt, "json - key \"blocked_categories\" is missing"},
        {"block_adult/heuristics_maximum_weight", "0", "heuristics_maximum_weight value must be > 0"},
        {"block_adult/fulltext_detection_maximum_weight", "0", "fulltext_detection_maximum_weight value must be > 0"},
        {"html/debug", std::nullopt, "json - key \"debug\" is missing"},
        {"tenants/restrict_youtube", "3", "load_youtube - unknown restrict mode: 3"},
        {"safe_browsing/enable", std::nullopt, "json - key \"enable\" is missing"},
        {"block_apps/0/comment", std::nullopt, "json - key \"comment\" is missing"},
        {"block_categories_custom", std::nullopt, "json - key \"block_categories_custom\" is missing"},
        {"block_domains_ip/0/value", "\"x\"", "policy::load_rule_http - can not parse string into IP address, range or subnet: 'x"},
        {"max_first_bytes", "-1", "json - key \"max_first_bytes\" must be an unsigned integer within 64 bits"},
        {"block_advanced/value", std::nullopt, "json - key \"value\" is missing"},
        {"av/enable", std::nullopt, "json - key \"enable\" is missing"},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(error_loading(edited(policy_rules(), steps[i].path, steps[i].value)), steps[i].error) << i;
        for (std::size_t j = i + 1; j < steps.size(); ++j) {
            auto doc = edited(policy_rules(), steps[j].path, steps[j].value);
            doc = edited(doc, steps[i].path, steps[i].value);
            EXPECT_EQ(error_loading(doc), steps[i].error) << "steps " << i << " and " << j;
        }
    }
    // A shared-file fault of the first step comes before every policy fault.
    edit_file("tenants.json", "chatgpt_allowed_workspaces", "\"\"");
    EXPECT_EQ(error_loading(edited(policy_rules(), "av/enable", std::nullopt)),
              "cannot enable chatgpt restrictions without header value configured");
}

}  // namespace
