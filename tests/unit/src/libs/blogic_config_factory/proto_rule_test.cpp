#include <optional>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "libs/blogic_config_factory/rule_loaders.hpp"
#include "tests/unit/support/error_of.hpp"

namespace ip = utility::ip;
using ostrany::test::error_of;

namespace {

boost::json::object item(const std::string& v, bool enable = true) {
    return {{"value", v}, {"comment", "note"}, {"enable", enable}};
}

boost::json::object rules() {
    return boost::json::parse(R"({
        "block_domains": [], "block_domains_regex": [], "block_urls": [], "block_useragents": [],
        "http": {"block_domain_fronting": false, "block_numeric_addrs": true, "http_ports": "", "https_ports": ""},
        "block_domains_ip": []})").as_object();
}

flt::proto::rule load_with(const char* key, boost::json::array items) {
    auto r = rules();
    r[key] = std::move(items);
    flt::proto::rule out;
    flt::proto::load_rule(out, r);
    return out;
}

TEST(ProtocolRule, DomainsAreLowerCasedAndTrimmed) {
    const auto r = load_with("block_domains", {item("  Ads.Example.COM \t"), item("ads.example.com"), item(" "),
                                               item("Off.Example", false)});
    EXPECT_EQ(r.domains, (std::map<std::string, std::string>{{"ads.example.com", "ads.example.com"}}));
    EXPECT_TRUE(r.lower_useragent);
    EXPECT_TRUE(r.block_numeric_addrs);
    EXPECT_FALSE(r.block_domain_fronting);
}

TEST(ProtocolRule, PatternsAreValidatedAndKeptAsText) {
    auto r = load_with("block_domains_regex", {item(" ^Track[0-9]+\\.Example$ ")});
    EXPECT_EQ(r.domains_regex.begin()->first, "^track[0-9]+\\.example$");
    r = load_with("block_urls", {item(" https?://Example\\.com/A.* ")});
    EXPECT_EQ(r.urls.begin()->first, "https?://Example\\.com/A.*");  // capitals kept
    EXPECT_EQ(r.urls.begin()->second, "https?://Example\\.com/A.*");
    r = load_with("block_useragents", {item("Mozilla/.*"), item("")});
    EXPECT_EQ(r.useragents.size(), 1u);
    EXPECT_EQ(r.useragents.begin()->first, "Mozilla/.*");  // the filter lower-cases the header, not the pattern

    struct Case { const char* key; const char* pattern; std::string error; };
    for (const auto& c : std::initializer_list<Case>{
             {"block_domains_regex", "(abc", "policy::load_http - cannot parse invalid domain name regex '(abc; error: missing ): (abc"},
             {"block_urls", "a[b", "policy::load_http - cannot parse invalid url regex 'a[b; error: missing ]: [b"},
             {"block_useragents", "(?<=x)y",
              "policy::load_http - cannot parse invalid user agent regex '(?<=x)y; error: invalid perl operator: (?<"},
             {"block_urls", "(a)\\1", "policy::load_http - cannot parse invalid url regex '(a)\\1; error: invalid escape sequence: \\1"}}) {
        EXPECT_EQ(error_of([&] { load_with(c.key, {item(c.pattern)}); }), c.error) << c.pattern;
        EXPECT_EQ(error_of([&] { load_with(c.key, {item(c.pattern, false)}); }), "") << c.pattern;
    }
}

TEST(ProtocolRule, PortListsSplitAtCommasAndBlanks) {
    struct Case { const char* http; const char* https; std::set<std::string> want_http; std::set<std::string> want_https; };
    for (const auto& c : std::initializer_list<Case>{
             {"80, 8080,,81", "", {"80", "8080", "81"}, {"443"}},
             {"   ", "8443 443", {"80"}, {"443", "8443"}},
             {"\t8000\t", ",,, ,", {"8000"}, {"443"}},
             {"80,80", "443", {"80"}, {"443"}}}) {
        auto r = rules();
        r["http"].as_object()["http_ports"] = c.http;
        r["http"].as_object()["https_ports"] = c.https;
        flt::proto::rule out;
        flt::proto::load_rule(out, r);
        EXPECT_EQ(out.http_ports, c.want_http) << c.http;
        EXPECT_EQ(out.https_ports, c.want_https) << c.https;
    }
    auto r = rules();
    r["http"].as_object()["http_ports"] = 80;
    flt::proto::rule out;
    EXPECT_EQ(error_of([&] { flt::proto::load_rule(out, r); }), "json - key \"http_ports\" must be a string");
}

TEST(ProtocolRule, DestinationAddressesLandInTheirMapsWithTheirText) {
    const auto r = load_with("block_domains_ip", {item("10.0.0.1"), item("10.0.0.0-10.0.0.255"), item("10.0.0.0/8"),
                                                  item("::1"), item("fe80::1%3"), item("::1-::9"), item("2001:db8::/32"),
                                                  item(""), item("host.example", false)});
    ASSERT_EQ(r.ips_v4.size(), 1u);
    EXPECT_EQ(r.ips_v4.begin()->second, "10.0.0.1");
    EXPECT_EQ(r.ranges_v4.begin()->second, "10.0.0.0-10.0.0.255");
    EXPECT_EQ(r.subnets_v4.begin()->first.prefix, 8u);
    ASSERT_EQ(r.ips_v6.size(), 2u);
    EXPECT_EQ(r.ips_v6.rbegin()->first.scope_id(), 3u);
    EXPECT_EQ(r.ips_v6.rbegin()->second, "fe80::1%3");
    EXPECT_EQ(r.ranges_v6.begin()->second, "::1-::9");
    EXPECT_EQ(r.subnets_v6.begin()->second, "2001:db8::/32");

    // The later item's text replaces the earlier one's for the same address.
    const auto again = load_with("block_domains_ip", {item("::1"), item("0:0::1")});
    ASSERT_EQ(again.ips_v6.size(), 1u);
    EXPECT_EQ(again.ips_v6.begin()->second, "0:0::1");

    const std::string refusal = "policy::load_rule_http - can not parse string into IP address, range or subnet: '";
    for (const char* bad : {"host.example", " 10.0.0.1", "10.0.0.9-10.0.0.1", "10.0.0.0/33", "fe80::1%3/64"})
        EXPECT_EQ(error_of([&] { load_with("block_domains_ip", {item(bad)}); }), refusal + bad) << bad;
}

TEST(ProtocolRule, EveryKeyIsRequired) {
    for (const char* key : {"block_domains", "block_domains_regex", "block_urls", "block_useragents", "http", "block_domains_ip"}) {
        auto r = rules();
        r.erase(key);
        flt::proto::rule out;
        EXPECT_EQ(error_of([&] { flt::proto::load_rule(out, r); }), std::string("json - key \"") + key + "\" is missing");
    }
}

}  // namespace
