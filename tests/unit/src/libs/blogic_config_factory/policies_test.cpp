#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "include.core/flt/filter_types.hpp"
#include "libs/blogic_config_factory/policy.hpp"
#include "tests/unit/support/error_of.hpp"
#include "tests/unit/support/json_edit.hpp"

namespace fs = std::filesystem;
using ostrany::test::edited;
using ostrany::test::error_of;

namespace {

// A throw-away installation: etc with the shared rule files, network.json, exclusions.json and a
// policies.json of three policies (enabled "office", disabled "night", "default"), and var.
class PoliciesLoader : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("ostrany-policies-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "var" / "temp");
        const fs::path fixtures = fs::path(OSTRANY_SOURCE_DIR) / "tests/fixtures/config";
        fs::copy(fixtures / "rules/etc", root_ / "etc", fs::copy_options::recursive);
        fs::copy(fixtures / "policies/network.json", root_ / "etc/network.json");
        fs::copy(fixtures / "exclusions_shared.json", root_ / "etc/exclusions.json");
        write_policies(policies());
    }
    void TearDown() override { fs::remove_all(root_); }

    std::string etc() const { return (root_ / "etc").string(); }
    std::string var() const { return (root_ / "var").string(); }

    // The fixture with the full rules fixture in place of every policy's "rules".
    static boost::json::value policies() {
        auto doc = ostrany::test::read_json_fixture("config/policies/policies.json");
        const auto rules = ostrany::test::read_json_fixture("config/rules/policy_rules.json");
        for (auto& p : doc.as_array()) p.as_object()["rules"] = rules;
        return doc;
    }

    void write(const std::string& name, const std::string& text) const {
        std::ofstream(root_ / "etc" / name, std::ios::trunc) << text;
    }
    void write_policies(const boost::json::value& doc) const { write("policies.json", boost::json::serialize(doc)); }

    std::vector<br::cfg::policy> load() const { return br::cfg::factory::construct(etc(), var()); }
    std::string error_loading() const { return error_of([&] { load(); }); }
    std::string error_with(const char* path, const std::optional<std::string>& value) const {
        write_policies(edited(policies(), path, value));
        return error_loading();
    }

    fs::path root_;
};

TEST_F(PoliciesLoader, EnabledPoliciesLoadInFileOrderWithEverySetting) {
    const auto list = load();
    ASSERT_EQ(list.size(), 2u);
    const auto& office = list[0];
    const auto& def = list[1];
    EXPECT_EQ(office.name, "office");
    EXPECT_EQ(def.name, "default");

    EXPECT_TRUE(office.enabled);
    EXPECT_TRUE(office.skip_auth);
    EXPECT_FALSE(office.skip_decrypt);
    EXPECT_FALSE(office.skip_filter);
    EXPECT_FALSE(office.skip_limits);
    EXPECT_EQ(office.priority, 5);
    EXPECT_EQ(def.priority, -7);
    EXPECT_TRUE(def.skip_decrypt);
    EXPECT_EQ(office.temp_dir, (root_ / "var" / "temp").string());

    EXPECT_TRUE(office.bypass.bypass_allowed);
    EXPECT_TRUE(office.bypass.validate_token);
    auto expected = std::bitset<23>().set();
    expected.reset(flt::filter_cats).reset(flt::filter_yt);
    EXPECT_EQ(office.bypass.filters, expected);
    EXPECT_TRUE(def.bypass.filters.all());  // an empty list leaves every code set

    EXPECT_FALSE(office.scanning.apply_replace_heuristics);
    EXPECT_TRUE(office.scanning.replace_with_image);
    EXPECT_TRUE(def.scanning.apply_replace_heuristics);
    EXPECT_FALSE(def.scanning.replace_with_image);

    // The shared exclusions are merged in under the policy's own entries.
    EXPECT_EQ(office.exclusions.domains.at("shared.example"), 0x4u);
    EXPECT_EQ(office.exclusions.domains.at("global.example"), 0x8u);
    EXPECT_EQ(office.exclusions.referers.at("shared.example"), 0x3u);
    EXPECT_TRUE(def.exclusions.domains.empty());  // use_global_exclusions false

    // Rules come from the rules loader, with the shared files of etc and the temporary folder.
    EXPECT_EQ(office.rules.ads, (std::set<std::string>{"ads_extra", "easylist"}));
    EXPECT_EQ(office.rules.av.folder, (root_ / "var" / "temp").string());

    ASSERT_EQ(office.schedules.size(), 1u);
    EXPECT_EQ(office.schedules[0].from.hours, 8u);
    EXPECT_EQ(office.schedules[0].to.minutes, 30u);
    EXPECT_EQ(office.members.user_names, (std::set<std::string>{"alice"}));
    EXPECT_EQ(office.members.ips_v4.size(), 1u);
}

TEST_F(PoliciesLoader, TheDefaultPolicysMembersAndSchedulesAreNeverRead) {
    // Present, even malformed, they are passed over: the record keeps no schedules and empty members.
    auto doc = edited(policies(), "2/schedules", R"([{"days": "every"}])");
    doc = edited(doc, "2/members", R"({"user_name": [{"value": "bob", "enable": true}]})");
    write_policies(doc);
    const auto list = load();
    EXPECT_TRUE(list[1].schedules.empty());
    EXPECT_TRUE(list[1].members.user_names.empty());

    // A policy named Default in another case is the default one for this loader too.
    write_policies(edited(edited(policies(), "2/name", "\"DeFault\""), "2/schedules", "7"));
    EXPECT_EQ(load()[1].name, "DeFault");
}

TEST_F(PoliciesLoader, TheListMustHoldExactlyOneEnabledDefaultPolicy) {
    const std::string none = "br::cfg::policies_loader - no policies loaded";
    const std::string one = "br::cfg::policies_loader - one-and-only-one default policy must be present";
    const auto all = policies();
    // The default policy under another name, which as an ordinary policy carries schedules and members.
    const auto default_renamed = [&](const char* name) {
        auto d = edited(all, "2/name", name);
        d = edited(d, "2/schedules", "[]");
        return edited(d, "2/members", boost::json::serialize(all.at(0).at("members")));
    };
    auto only_disabled = all;
    only_disabled.as_array().erase(only_disabled.as_array().begin() + 2);
    only_disabled.as_array().erase(only_disabled.as_array().begin());

    struct Case {
        const char* what;
        boost::json::value doc;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"empty array", boost::json::array{}, none},
        {"only disabled policies", only_disabled, none},
        {"disabled default", edited(all, "2/enabled", "false"), one},
        {"default and Default", edited(all, "0/name", "\"Default\""), one},
        {"no default at all", default_renamed("\"fallback\""), one},
        {"name with a trailing blank", default_renamed("\"default \""), one},
        {"DEFAULT alone", edited(all, "2/name", "\"DEFAULT\""), ""},
    };
    for (const auto& c : cases) {
        write_policies(c.doc);
        EXPECT_EQ(error_loading(), c.error) << c.what;
    }
}

TEST_F(PoliciesLoader, DisabledPoliciesMustBeWellFormed) {
    EXPECT_EQ(error_with("1/name", "\"\""), "cfg::policy_loader - name is empty");
    EXPECT_EQ(error_with("1/skip_filter", std::nullopt), "json - key \"skip_filter\" is missing");
    EXPECT_EQ(error_with("1/scanning/replace_with_image", "1"), "json - key \"replace_with_image\" must be true or false");
    EXPECT_EQ(error_with("1/schedules", R"([{"days": {}}])"), "json - key \"mon\" is missing");
    EXPECT_EQ(error_with("1/rules", std::nullopt), "json - key \"rules\" is missing");
}

TEST_F(PoliciesLoader, PriorityIsASigned32BitInteger) {
    struct Case {
        const char* json;
        std::optional<std::int64_t> loaded;
    };
    const std::vector<Case> cases = {
        {"2147483647", 2147483647}, {"-2147483648", -2147483648LL}, {"3.0", 3},
        {"2147483648", std::nullopt}, {"-2147483649", std::nullopt}, {"1.5", std::nullopt}, {"\"1\"", std::nullopt},
    };
    for (const auto& c : cases) {
        write_policies(edited(policies(), "0/priority", c.json));
        if (c.loaded) {
            EXPECT_EQ(load()[0].priority, *c.loaded) << c.json;
        } else {
            EXPECT_EQ(error_loading(), "json - key \"priority\" must be an integer within signed 32 bits") << c.json;
        }
    }
}

TEST_F(PoliciesLoader, LimitsOffForTheProxyMeanNoPolicyIsThrottled) {
    write_policies(edited(policies(), "2/skip_limits", "true"));
    auto list = load();
    EXPECT_FALSE(list[0].skip_limits);
    EXPECT_TRUE(list[1].skip_limits);

    write("network.json", R"({"client": {"enable_limits": false}})");
    list = load();
    EXPECT_TRUE(list[0].skip_limits);
    EXPECT_TRUE(list[1].skip_limits);

    write("network.json", R"({"client": {"enable_limits": "no"}})");
    EXPECT_EQ(error_loading(), "json - key \"enable_limits\" must be true or false");
    write("network.json", R"({"server": {}})");
    EXPECT_EQ(error_loading(), "json - key \"client\" is missing");
}

TEST_F(PoliciesLoader, BypassFilterNamesMustBeFilterTypes) {
    EXPECT_EQ(error_with("0/bypass/filters/1", "\"filter_none\""),
              "flt::filter_from_string - filter_type string unexpected filter_none");
    EXPECT_EQ(error_with("0/bypass/filters/1", "22"), "json - a filter name must be a string");
}

TEST_F(PoliciesLoader, SharedExclusionsAreReadOnlyWhenAsked) {
    fs::remove(root_ / "etc/exclusions.json");
    EXPECT_EQ(error_loading(), "utility::json::read_contents - file not found at " + (root_ / "etc/exclusions.json").string());
    write_policies(edited(policies(), "0/use_global_exclusions", "false"));
    EXPECT_EQ(load()[0].exclusions.domains.size(), 1u);

    // The shared file has the form of a policy's own exclusions.
    write_policies(policies());
    write("exclusions.json", R"({"domain_name": []})");
    EXPECT_EQ(error_loading(), "json - key \"domain_ip\" is missing");
}

TEST_F(PoliciesLoader, BothFoldersMustExistEtcFirst) {
    const auto missing = (root_ / "absent").string();
    EXPECT_EQ(error_of([&] { br::cfg::factory::construct(etc(), missing); }),
              "br::cfg::factory::construct - var files does not exist: " + missing);
    EXPECT_EQ(error_of([&] { br::cfg::factory::construct(missing, missing); }),
              "br::cfg::factory::construct - etc files does not exist: " + missing);
    const auto file = (root_ / "etc/network.json").string();
    EXPECT_EQ(error_of([&] { br::cfg::factory::construct(file, var()); }),
              "br::cfg::factory::construct - etc files does not exist: " + file);
}

}  // namespace
