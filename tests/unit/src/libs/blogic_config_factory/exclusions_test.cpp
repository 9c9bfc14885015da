#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "include.core/cats/names.hpp"
#include "include.core/utility/json/place.hpp"
#include "libs/blogic_config_factory/exclusions.hpp"
#include "libs/blogic_config_factory/policy_loader.hpp"
#include "tests/unit/support/error_of.hpp"
#include "tests/unit/support/json_edit.hpp"

namespace ip = utility::ip;
using br::exclude_loader;
using ostrany::test::edited;
using ostrany::test::error_of;

namespace {

ip::address_v4 v4(const char* s) { ip::address_v4 a; EXPECT_TRUE(ip::convert_v4(s, a)); return a; }
ip::address_v6 v6(const char* s) { ip::address_v6 a; EXPECT_TRUE(ip::convert_v6(s, a)); return a; }

boost::json::value own() { return ostrany::test::read_json_fixture("config/exclusions_policy.json"); }
boost::json::value shared() { return ostrany::test::read_json_fixture("config/exclusions_shared.json"); }

br::wl::config load(const boost::json::value& v) {
    br::wl::config c;
    exclude_loader::load(c, v);
    return c;
}

std::int64_t mask(const char* name) { return static_cast<std::int64_t>(cats::category_to_bit(name)); }

// Captures what the loaders log through the default logger.
class LogCapture {
public:
    LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)), saved_(spdlog::default_logger()) {
        spdlog::set_default_logger(std::make_shared<spdlog::logger>("capture", sink_));
    }
    ~LogCapture() { spdlog::set_default_logger(saved_); }
    std::vector<std::string> lines() const { return sink_->last_formatted(); }

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
    std::shared_ptr<spdlog::logger> saved_;
};

TEST(Exclusions, FixtureFillsTheTwelveMaps) {
    const auto c = load(own());
    EXPECT_EQ(c.domains, (std::map<std::string, br::exclude_flags>{{"shared.example", 0x4}, {"twice.example", 0x9}}));
    EXPECT_EQ(c.referers, (std::map<std::string, br::exclude_flags>{{"twice.example", 0x9}}));
    EXPECT_EQ(c.ips_v4, (std::map<ip::address_v4, br::exclude_flags>{{v4("10.1.2.3"), 0x1}}));
    EXPECT_EQ(c.ips_v6, (std::map<ip::address_v6, br::exclude_flags>{{v6("::1"), 0x2}, {v6("fe80::1%3"), 0x2}}));
    EXPECT_EQ(c.ranges_v4.size(), 1u);
    EXPECT_EQ(c.ranges_v4.begin()->second, 0xFu);
    EXPECT_EQ(c.ranges_v6.size(), 1u);
    ASSERT_EQ(c.subnets_v4.size(), 1u);
    EXPECT_EQ(c.subnets_v4.begin()->second, 0u);  // all four false: stored with mask 0
    EXPECT_EQ(c.subnets_v6.begin()->second, 0x8u);
    EXPECT_EQ(c.request_uris.count("^https?://updates\\.example/.*"), 1u);
    EXPECT_EQ(c.content_types, (std::map<std::string, br::exclude_flags>{{"video/mp4", 0x4}}));
    EXPECT_EQ(c.apps, (std::map<std::string, br::exclude_flags>{{"office/teams", 0x1}}));
    EXPECT_EQ(c.categories, (std::map<std::int64_t, br::exclude_flags>{{0, 0x1}, {mask("news_media"), 0x4}}));
}

TEST(Exclusions, EachFlagKeySetsItsBit) {
    struct Case { const char* key; br::exclude_flags bit; };
    for (const auto& c : std::initializer_list<Case>{{"decrypt", 0x1}, {"auth", 0x2}, {"filter", 0x4}, {"cache", 0x8}}) {
        auto flags = boost::json::parse(R"({"filter": false, "decrypt": false, "auth": false, "cache": false})");
        flags.as_object()[c.key] = true;
        EXPECT_EQ(br::load_exclude_flags(flags), c.bit) << c.key;
    }
}

// Each variant fails with its text, and the line before it names the key at fault.
TEST(Exclusions, OneChangeVariantsFailWithTheirTextsAtTheirKeys) {
    struct Case {
        const char* path;
        std::optional<std::string> value;
        std::string error;
        const char* at;
    };
    const std::vector<Case> cases = {
        {"app", std::nullopt, "json - key \"app\" is missing", "app"},
        {"domain_name/0/value", "\"   \"", "load_exclusion - value is empty", "domain_name[0].value"},
        {"domain_name/3/value", "\"\"", "load_exclusion - value is empty", "domain_name[3].value"},
        {"domain_name/0/exclude/cache", std::nullopt, "json - key \"cache\" is missing", "domain_name[0].exclude.cache"},
        {"domain_name/0/referer", std::nullopt, "json - key \"referer\" is missing", "domain_name[0].referer"},
        // A host name where an address belongs: the entry's value, not the last key read after it.
        {"domain_ip/0/value", "\"host.example\"",
         "load_domain_ips - can not parse string to IPv4 or IPv6 address: host.example", "domain_ip[0].value"},
        {"domain_ip/0/value", "\"1.2.3.256\"", "load_domain_ips - can not parse string to IPv4 or IPv6 address: 1.2.3.256",
         "domain_ip[0].value"},
        {"domain_range/0/value", "\"10.0.0.9-10.0.0.1\"",
         "load_domain_ranges - can not parse string to IPv4 or IPv6 range: 10.0.0.9-10.0.0.1", "domain_range[0].value"},
        {"domain_subnet/0/value", "\"10.0.0.0/33\"",
         "load_domain_subnets - can not parse string to IPv4 or IPv6 subnet: 10.0.0.0/33", "domain_subnet[0].value"},
        {"request_uri/0/value", "\"updates(\"",
         "load_request_uris - cannot parse invalid url regex 'updates(; error: missing ): updates(", "request_uri[0].value"},
        // Look-arounds are not in RE2's language; the pattern is refused at load.
        {"request_uri/0/value", "\"^(?!internal).*\"",
         "load_request_uris - cannot parse invalid url regex '^(?!internal).*; error: invalid perl operator: (?!",
         "request_uri[0].value"},
        {"category/0/exclude", "[]", "json - key \"exclude\" must be an object", "category[0].exclude"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto doc = edited(own(), c.path, c.value);
        std::string error, place;
        try {
            utility::json::located("exclusions.json", doc, [&] { load(doc); });
        } catch (const std::exception& e) {
            error = e.what();
            place = utility::json::failure_place(e);
        }
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(place, std::string("exclusions.json at ") + c.at);
    }
}

TEST(Exclusions, DisabledEntriesAreReadButNotParsed) {
    // The fixture's disabled domain_ip entry is a host name and its disabled domain a full mask.
    const auto c = load(own());
    EXPECT_EQ(c.domains.count("off.example"), 0u);
    EXPECT_EQ(c.referers.count("off.example"), 0u);
    auto doc = edited(own(), "request_uri/0/enable", "false");
    doc = edited(doc, "request_uri/0/value", "\"(\"");
    EXPECT_TRUE(load(doc).request_uris.empty());
}

TEST(Exclusions, AnUnknownCategoryIsStoredUnderMaskZeroWithAWarning) {
    LogCapture log;
    const auto c = load(own());
    EXPECT_EQ(c.categories.at(0), 0x1u);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[warning]"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("no_such_category"), std::string::npos) << lines[0];
}

TEST(Exclusions, SharedListsMergeUnderThePolicysOwnEntries) {
    auto target = load(own());
    const auto source = load(shared());
    br::cfg::policy_loader::merge_exclusions(target, source);

    // The policy's own flags win where both name the same key; the shared file adds the rest.
    EXPECT_EQ(target.domains.at("shared.example"), 0x4u);
    EXPECT_EQ(target.domains.at("global.example"), 0x8u);
    EXPECT_EQ(target.referers.at("shared.example"), 0x3u);  // the policy had no referer entry for it
    EXPECT_EQ(target.ips_v4.at(v4("10.1.2.3")), 0x1u);
    EXPECT_EQ(target.ips_v4.at(v4("10.9.9.9")), 0x4u);
    EXPECT_EQ(target.subnets_v4.begin()->second, 0u);
    EXPECT_EQ(target.content_types.at("video/mp4"), 0x4u);
    EXPECT_EQ(target.content_types.at("audio/ogg"), 0x4u);
    EXPECT_EQ(target.categories.at(mask("news_media")), 0x4u);
    EXPECT_EQ(target.categories.at(mask("webmail")), 0x4u);
    EXPECT_EQ(target.ips_v6.size(), 2u);
    EXPECT_EQ(target.apps.size(), 1u);
}

}  // namespace
