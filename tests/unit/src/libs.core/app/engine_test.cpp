#include "libs.core/app/engine.hpp"

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libs.core/app/loader.hpp"
#include "tests/unit/src/libs.core/app/lists.hpp"
#include "tests/unit/support/error_of.hpp"

namespace {

using app_test::array_of;
using app_test::definition;
using ostrany::test::error_of;

std::shared_ptr<app::engine> engine_of(const std::set<std::string>& folders) {
    return apps::factory(app::multi_loader_factory::construct(folders));
}

app::match detect(const app::engine& e, const std::string& host, std::vector<std::string> addresses = {}) {
    return e.detect(app::query{host, std::move(addresses)});
}

// Two lists whose domains and networks overlap; "alpha" loads before "beta".
class AppEngine : public ::testing::Test {
protected:
    void SetUp() override {
        const auto alpha = lists_.add(
            "alpha", array_of({definition("suffix", {".example.com", "shop.example.org"}, {"10.0.0.0/8", "2001:db8::/32"}),
                               definition("late", {"mail.example.com", ".com", "Mixed.Example"},
                                          {"10.1.0.0/16", "10.0.0.0/8", "10.1.2.3/16", "192.168.7.7/24"}),
                               definition("zone", {}, {"fe80::/64", "fe80::%3/64", "2001:db8:1::/48"})}));
        const auto beta = lists_.add(
            "beta", array_of({definition("shop", {"shop.example.org", ".org", "www"}, {"10.0.0.0/8", "192.168.0.0/16"}),
                              definition("odd", {"", ".", "  "}, {"no-address/8", "10.2.0.0/33", "2001:db8::/129",
                                                                   "172.16.0.0/+12", " 172.32.0.0 / 16 "})}));
        engine_ = engine_of({beta, alpha});
    }

    app_test::lists lists_;
    std::shared_ptr<app::engine> engine_;
};

TEST_F(AppEngine, DomainsAndNetworksAnswerTheFirstListThatClaimedThem) {
    struct case_t {
        std::string host;
        std::vector<std::string> addresses;
        std::string app;
        std::string reason;
    };
    const std::vector<case_t> cases = {
        // The www label goes in any case; the reason quotes the host as it came and the pattern's key.
        {"WWW.mixed.EXAMPLE", {}, "alpha/late", "domain name WWW.mixed.EXAMPLE matched pattern mixed.example"},
        {"www.example.com", {}, "alpha/suffix", "domain name www.example.com matched pattern example.com"},
        {"example.com", {}, "alpha/suffix", "domain name example.com matched pattern example.com"},
        // .example.com came first, so alpha/late's mail.example.com was dropped; the shorter .com, loaded
        // later, still wins for other sub-domains because suffixes are tried shortest first.
        {"mail.example.com", {}, "alpha/late", "domain name mail.example.com matched pattern .com"},
        {"x.example.com", {}, "alpha/late", "domain name x.example.com matched pattern .com"},
        {"com", {}, "", ""},
        {"shop.example.org", {}, "alpha/suffix", "domain name shop.example.org matched pattern shop.example.org"},
        {"other.example.org", {}, "beta/shop", "domain name other.example.org matched pattern .org"},
        // "www." alone is empty once the label goes; a bare "www" is a name like any other.
        {"www.", {}, "", ""},
        {"www", {}, "beta/shop", "domain name www matched pattern www"},
        // The host is tried before the addresses.
        {"shop.example.org", {"192.168.1.1"}, "alpha/suffix",
         "domain name shop.example.org matched pattern shop.example.org"},
        // Shortest prefix first: 10.0.0.0/8 (alpha/suffix) before 10.1.0.0/16.
        {"unlisted.test", {"10.1.2.3"}, "alpha/suffix", "10.1.2.3 origin ip matched network 10.0.0.0"},
        // Networks are masked at load: 192.168.7.7/24 is 192.168.7.0/24 (beta's /16 is shorter).
        {"", {"192.168.7.200"}, "beta/shop", "192.168.7.200 origin ip matched network 192.168.0.0"},
        {"", {"172.31.255.255"}, "beta/odd", "172.31.255.255 origin ip matched network 172.16.0.0"},
        {"", {"172.32.9.9"}, "beta/odd", "172.32.9.9 origin ip matched network 172.32.0.0"},
        // Addresses in order; texts that are no address are skipped.
        {"", {"not an address", "11.0.0.1", "10.200.0.1"}, "alpha/suffix", "10.200.0.1 origin ip matched network 10.0.0.0"},
        {"", {"2001:db8:ffff::1"}, "alpha/suffix", "2001:db8:ffff::1 origin ip matched network 2001:db8::"},
        {"", {"2001:db9::1"}, "", ""},
        // The scope id is part of an IPv6 network.
        {"", {"fe80::1"}, "alpha/zone", "fe80::1 origin ip matched network fe80::"},
        {"", {"fe80::1%3"}, "alpha/zone", "fe80::1%3 origin ip matched network fe80::%3"},
        {"", {"fe80::1%4"}, "", ""},
        {"", {}, "", ""},
    };
    for (const auto& c : cases) {
        const auto m = detect(*engine_, c.host, c.addresses);
        EXPECT_EQ(m.app, c.app) << c.host;
        EXPECT_EQ(m.reason, c.reason) << c.host;
        EXPECT_EQ(m.error, "");
    }
}

TEST(AppEngineBuild, AHostPartOfANetworkIsClearedSoTheNetworkMatches) {
    app_test::lists lists;
    const auto e = engine_of({lists.add("l", array_of({definition("a", {}, {"10.1.2.3/16"})}))});
    EXPECT_EQ(detect(*e, "", {"10.1.9.9"}).reason, "10.1.9.9 origin ip matched network 10.1.0.0");
    EXPECT_EQ(detect(*e, "", {"10.2.0.1"}).app, "");
}

TEST(AppEngineBuild, EveryPrefixLengthIsTriedShortestFirst) {
    app_test::lists lists;
    std::vector<std::string> networks;
    for (int p = 32; p >= 1; --p) networks.push_back("200.20.30.40/" + std::to_string(p));
    const auto all = engine_of({lists.add("l", array_of({definition("long", {}, networks), definition("all", {}, {"0.0.0.0/0"})}))});
    EXPECT_EQ(detect(*all, "", {"200.20.30.40"}).app, "l/all");
    EXPECT_EQ(detect(*all, "", {"200.20.30.40"}).reason, "200.20.30.40 origin ip matched network 0.0.0.0");

    const auto without_zero = engine_of({lists.add("m", array_of({definition("long", {}, networks)}))});
    EXPECT_EQ(detect(*without_zero, "", {"200.20.30.40"}).reason, "200.20.30.40 origin ip matched network 128.0.0.0");
    EXPECT_EQ(detect(*without_zero, "", {"10.20.30.40"}).app, "");
}

TEST(AppEngineBuild, APrefixThatIsNotANumberEndsTheBuild) {
    for (const std::string network : {"10.0.0.0", "10.0.0.0/", "10.0.0.0/-8", "10.0.0.0/ab", "10.0.0.0/70000", "::1/x"}) {
        app_test::lists lists;
        const auto folder = lists.add("mine", array_of({definition("a", {"a.example"}, {network})}));
        EXPECT_EQ(error_of([&] { engine_of({folder}); }), "app::engine - invalid network '" + network + "' in list mine");
    }
}

TEST(AppEngineBuild, NoLoaderAndNoListsAtAll) {
    EXPECT_EQ(error_of([] { apps::factory(nullptr); }), "apps::factory - loader is null");
    const auto e = engine_of({});
    const auto m = detect(*e, "www.example.com", {"10.0.0.1"});
    EXPECT_EQ(m.app, "");
    EXPECT_EQ(m.reason, "");
}

TEST_F(AppEngine, EightThreadsGetTheAnswersOfOne) {
    std::vector<app::query> queries;
    for (int i = 0; i < 200; ++i) {
        queries.push_back({"host" + std::to_string(i) + (i % 3 ? ".example.com" : ".test"), {}});
        queries.push_back({"", {"10." + std::to_string(i) + ".0.1", "192.168." + std::to_string(i % 9) + ".1"}});
        queries.push_back({"", {"fe80::" + std::to_string(i % 10) + "%" + std::to_string(i % 5)}});
    }
    std::vector<app::match> expected;
    for (const auto& q : queries) expected.push_back(engine_->detect(q));
    std::vector<int> mismatches(8, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 50; ++round)
                for (std::size_t i = 0; i < queries.size(); ++i) {
                    const auto m = engine_->detect(queries[i]);
                    if (m.app != expected[i].app || m.reason != expected[i].reason) ++mismatches[t];
                }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(mismatches, std::vector<int>(8, 0));
}

}  // namespace
