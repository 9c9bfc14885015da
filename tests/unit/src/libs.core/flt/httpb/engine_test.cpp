#include "libs.core/flt/httpb/engine.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "tests/unit/src/libs.core/flt/httpb/rules.hpp"
#include "tests/unit/support/error_of.hpp"

namespace {

using httpb_test::lists;
using httpb_test::rule_of;
using ostrany::test::error_of;

httpb::query addresses(std::set<std::string> v4, std::set<std::string> v6 = {}) {
    httpb::query q;
    q.ipv4 = std::move(v4);
    q.ipv6 = std::move(v6);
    return q;
}

httpb::query request(std::string host, std::string url = {}, std::string agent = {}) {
    httpb::query q;
    q.host = std::move(host);
    q.url = std::move(url);
    q.user_agent = std::move(agent);
    return q;
}

struct case_t {
    const char* what;
    httpb::query q;
    std::string answer;
};

void run(const httpb::iengine& e, const std::vector<case_t>& cases) {
    for (const auto& c : cases) EXPECT_EQ(e.match(c.q), c.answer) << c.what;
}

TEST(DestinationRules, NamesAndPatterns) {
    const auto e = httpb::factory(rule_of({.domains = {"Blocked.example", ".ads.example", ".com"},
                                           .domain_patterns = {"ads\\..*", "(.*\\.)?tracker[0-9]+\\.net"},
                                           .urls = {"https?://[^/]+/banner/.*", "https?://x\\.test/.*"},
                                           .agents = {".*EvilBot.*", "curl/.*"},
                                           .addresses = {"10.0.0.0/8"}}));
    run(*e, {
                {"exact name, any case", request("BLOCKED.example"), "blocked.example"},
                {"suffix", request("a.b.ads.example"), ".ads.example"},
                {"a suffix stores the name after its dot", request("ads.example"), ".ads.example"},
                {"a one-label suffix does not hold its own name", request("com"), ""},
                {"shortest suffix first", request("x.ads.example.com"), ".com"},
                {"host pattern, whole host", request("ads.tracker.org"), "ads\\..*"},
                {"host patterns see the host in lower case", request("ADS.tracker.org"), "ads\\..*"},
                {"a host pattern is a full match", request("my.ads.org"), ""},
                {"first host pattern in key order", request("ads.tracker1.net"), "(.*\\.)?tracker[0-9]+\\.net"},
                {"second host pattern", request("tracker12.net"), "(.*\\.)?tracker[0-9]+\\.net"},
                {"URL pattern ignores case", request("", "HTTP://Site.ORG/Banner/x.gif"), "https?://[^/]+/banner/.*"},
                {"first URL pattern in key order", request("", "http://x.test/banner/1"), "https?://[^/]+/banner/.*"},
                {"URL pattern is a full match", request("", "see http://x.test/"), ""},
                {"User-Agent pattern in capitals matches", request("", "", "mozilla (evilbot 2.0)"), ".*EvilBot.*"},
                {"User-Agent", request("", "", "CURL/8.0"), "curl/.*"},
                {"names before patterns", request("ads.example", "http://x.test/", "curl/1"), ".ads.example"},
                {"names before addresses", [] {
                     auto q = request("blocked.example");
                     q.ipv4 = {"10.1.1.1"};
                     return q;
                 }(),
                 "blocked.example"},
                {"URL before User-Agent", request("", "http://x.test/a", "curl/1"), "https?://x\\.test/.*"},
                {"empty query", httpb::query{}, ""},
                {"unlisted", request("example.org", "http://example.org/", "Mozilla/5.0"), ""},
            });
}

TEST(DestinationRules, IPv4Addresses) {
    const auto e = httpb::factory(rule_of({.addresses = {"9.9.9.9", "10.0.0.1-10.0.0.1", "10.1.2.3/8", "192.168.0.0/16",
                                                         "192.168.1.1", "192.168.0.0-192.168.0.255", "172.16.0.0/12",
                                                         "172.16.0.0-172.31.255.255", "10.9.9.9/8", "0.0.0.0-0.0.0.0"}}));
    run(*e, {
                {"exact", addresses({"9.9.9.9"}), "9.9.9.9"},
                {"candidates in text order: 10.0.0.5 sorts first", addresses({"9.9.9.9", "10.0.0.5"}), "10.9.9.9/8"},
                {"a one-address range", addresses({"10.0.0.1"}), "10.0.0.1-10.0.0.1"},
                // Subnets keep the text of the later entry of one network: 10.9.9.9/8 comes after 10.1.2.3/8.
                {"subnet start", addresses({"10.0.0.0"}), "10.9.9.9/8"},
                {"subnet end", addresses({"10.255.255.255"}), "10.9.9.9/8"},
                {"outside the subnet", addresses({"11.0.0.0"}), ""},
                {"exact before range before subnet", addresses({"192.168.1.1"}), "192.168.1.1"},
                {"range before subnet", addresses({"192.168.0.7"}), "192.168.0.0-192.168.0.255"},
                {"subnet", addresses({"192.168.2.7"}), "192.168.0.0/16"},
                {"range before subnet at its end", addresses({"172.31.255.255"}), "172.16.0.0-172.31.255.255"},
                {"0.0.0.0 is an address like any other", addresses({"0.0.0.0"}), "0.0.0.0-0.0.0.0"},
                {"texts that are no dotted address are skipped", addresses({"167772161", "10.0.0", "x"}), ""},
                {"an IPv4 text among the IPv6 candidates is no IPv6 address", addresses({}, {"9.9.9.9"}), ""},
            });
}

TEST(DestinationRules, CoveringEntriesAndZeroPrefixes) {
    const auto ranges = httpb::factory(rule_of({.addresses = {"0.0.0.0-255.255.255.255"}}));
    EXPECT_EQ(ranges->match(addresses({"0.0.0.0"})), "0.0.0.0-255.255.255.255");
    const auto subnets = httpb::factory(rule_of({.addresses = {"1.2.3.4/0", "::/0"}}));
    for (const auto* a : {"0.0.0.0", "255.255.255.255", "127.0.0.1"}) EXPECT_EQ(subnets->match(addresses({a})), "1.2.3.4/0") << a;
    for (const auto* a : {"::", "fe80::1%7", "ffff::1"}) EXPECT_EQ(subnets->match(addresses({}, {a})), "::/0") << a;
}

TEST(DestinationRules, IPv6AddressesAndZones) {
    const auto e = httpb::factory(rule_of({.addresses = {"2001:db8::/32", "2001:db8::1/128", "fe80::1", "fe80::10%3",
                                                         "fe80::100-fe80::1ff", "2001:db9::1/127", "1.1.1.1"}}));
    run(*e, {
                {"subnet", addresses({}, {"2001:db8:8000::1"}), "2001:db8::/32"},
                // 2001:db8::/32 sorts before 2001:db8::1/128.
                {"first subnet in key order", addresses({}, {"2001:db8::1"}), "2001:db8::/32"},
                {"outside", addresses({}, {"2001:db9::2"}), ""},
                {"a /127 covers its pair", addresses({}, {"2001:db9::"}), "2001:db9::1/127"},
                {"subnets ignore the zone", addresses({}, {"2001:db8::5%9"}), "2001:db8::/32"},
                {"exact without zone", addresses({}, {"fe80::1"}), "fe80::1"},
                {"exact entries compare the zone", addresses({}, {"fe80::1%3"}), ""},
                {"exact entry with a zone", addresses({}, {"fe80::10%3"}), "fe80::10%3"},
                {"range", addresses({}, {"fe80::150"}), "fe80::100-fe80::1ff"},
                {"a zone above the range's end is past it", addresses({}, {"fe80::1ff%2"}), ""},
                {"a zone inside the range's bytes", addresses({}, {"fe80::1fe%2"}), "fe80::100-fe80::1ff"},
                {"a zone at the range's start is inside", addresses({}, {"fe80::100%2"}), "fe80::100-fe80::1ff"},
                {"IPv4 before IPv6", addresses({"1.1.1.1"}, {"fe80::1"}), "1.1.1.1"},
                {"an unmatched IPv4 candidate", addresses({"1.1.1.2"}, {"fe80::1"}), "fe80::1"},
                {"texts that are no address are skipped", addresses({}, {"", "fe80::1%x", "zz::1", "fe80::1"}), "fe80::1"},
            });
}

TEST(DestinationRules, AReversedRangeIsRefused) {
    flt::proto::rule r;
    r.ranges_v4[{utility::ip::address_v4(0x0A000009), utility::ip::address_v4(0x0A000001)}] = "10.0.0.9-10.0.0.1";
    EXPECT_EQ(error_of([&] { httpb::factory(r); }),
              "matcher_range::append - cannot append invalid range, from must be <= to");
    flt::proto::rule r6;
    utility::ip::address_v6 a, b;
    ASSERT_TRUE(utility::ip::convert_v6("fe80::9", a));
    ASSERT_TRUE(utility::ip::convert_v6("fe80::1", b));
    r6.ranges_v6[{a, b}] = "fe80::9-fe80::1";
    EXPECT_EQ(error_of([&] { httpb::factory(r6); }),
              "matcher_range::append - cannot append invalid range, from must be <= to");
}

TEST(DestinationRules, EightThreadsGetTheAnswersOfOne) {
    const auto e = httpb::factory(rule_of({.domains = {".example.com"},
                                           .domain_patterns = {"ads[0-9]*\\..*"},
                                           .urls = {".*/banner/.*"},
                                           .agents = {".*bot.*"},
                                           .addresses = {"10.0.0.0/8", "192.168.1.0-192.168.1.99", "2001:db8::/32"}}));
    std::vector<httpb::query> queries;
    for (int i = 0; i < 300; ++i) {
        auto q = request("h" + std::to_string(i) + (i % 4 ? ".example.org" : ".example.com"),
                         "http://x/" + std::string(i % 5 ? "a" : "banner") + "/", i % 7 ? "Mozilla" : "SomeBot");
        if (i % 2) q.host = "ads" + std::to_string(i) + ".net";
        q.ipv4 = {"192.168.1." + std::to_string(i % 200), std::to_string(i % 20) + ".0.0.1"};
        q.ipv6 = {"2001:db" + std::to_string(i % 10) + "::1"};
        queries.push_back(q);
    }
    std::vector<std::string> expected;
    for (const auto& q : queries) expected.push_back(e->match(q));
    std::vector<int> mismatches(8, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 30; ++round)
                for (std::size_t i = 0; i < queries.size(); ++i)
                    if (e->match(queries[i]) != expected[i]) ++mismatches[t];
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(mismatches, std::vector<int>(8, 0));
}

}  // namespace
