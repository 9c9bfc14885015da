#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libs.core/br/gray/engine1.hpp"

namespace {

constexpr std::int64_t start = 1'700'000'000;

// An engine over a clock the test moves by hand.
class Bypass : public ::testing::Test {
protected:
    std::unique_ptr<gray::engine1> make(flt::cfg::gray_engine settings) {
        return std::make_unique<gray::engine1>(settings, [this] { return now_->load(); });
    }
    static flt::cfg::gray_engine settings(bool strip_www, bool children, bool referer) {
        flt::cfg::gray_engine s;
        s.tokens = {{"s3cret", "office"}, {"other-token", "helpdesk"}};
        s.strip_www = strip_www;
        s.include_children = children;
        s.include_referer = referer;
        s.cache_duration = 900;
        return s;
    }
    void advance(std::int64_t seconds) { *now_ += seconds; }

    std::shared_ptr<std::atomic<std::int64_t>> now_ = std::make_shared<std::atomic<std::int64_t>>(start);
};

gray::query plain(std::string_view host, std::string_view referer = {}) { return {host, referer, {}, false}; }
gray::query with_token(std::string_view host, std::string_view token, bool validate,
                       std::string_view referer = {}) {
    return {host, referer, token, validate};
}

TEST_F(Bypass, ValidationDecidesWhichTokensGrant) {
    struct row {
        std::string_view token;
        bool validate;
        bool granted;
    } rows[] = {
        {"anything", false, true},      // without validation any token grants
        {"s3cret", true, true},         // a configured value
        {"other-token", true, true},    // every configured value is tried
        {"s3cre", true, false},         // a prefix of one
        {"s3cret ", true, false},       // the presented token is taken as it is
        {"S3CRET", true, false},        // token values keep their case
        {"office", true, false},        // a token's name is no token
        {"", false, false},             // no token at all
        {"", true, false},
    };
    for (const auto& r : rows) {
        const auto e = make(settings(true, true, false));
        SCOPED_TRACE(std::string(r.token) + (r.validate ? " validated" : ""));
        EXPECT_EQ(e->accepts("10.0.0.1", with_token("example.com", r.token, r.validate)), r.granted);
        // A refused or tokenless call leaves nothing behind.
        EXPECT_EQ(e->clients(), r.granted ? 1u : 0u);
        EXPECT_EQ(e->grants(), r.granted ? 1u : 0u);
        EXPECT_EQ(e->accepts("10.0.0.1", plain("example.com")), r.granted);
    }
}

TEST_F(Bypass, AGrantLastsTheCacheDurationAndATokenAfterItGrantsAgain) {
    const auto e = make(settings(true, true, false));
    ASSERT_TRUE(e->accepts("10.0.0.1", with_token("example.com", "s3cret", true)));
    advance(899);
    EXPECT_TRUE(e->accepts("10.0.0.1", plain("example.com")));
    advance(1);  // the expiry is not later than now
    EXPECT_FALSE(e->accepts("10.0.0.1", plain("example.com")));
    EXPECT_EQ(e->grants(), 0u);
    EXPECT_EQ(e->clients(), 0u);
    ASSERT_TRUE(e->accepts("10.0.0.1", with_token("example.com", "s3cret", true)));
    advance(899);
    EXPECT_TRUE(e->accepts("10.0.0.1", plain("example.com")));

    // A token presented while a grant is live does not stretch it.
    auto f = make(settings(true, true, false));
    ASSERT_TRUE(f->accepts("10.0.0.1", with_token("example.com", "s3cret", true)));
    advance(600);
    ASSERT_TRUE(f->accepts("10.0.0.1", with_token("example.com", "s3cret", true)));
    advance(300);
    EXPECT_FALSE(f->accepts("10.0.0.1", plain("example.com")));
}

TEST_F(Bypass, GrantsBelongToOneClientKey) {
    const auto e = make(settings(true, true, true));
    ASSERT_TRUE(e->accepts("alice10.0.0.1", with_token("example.com", "s3cret", true)));
    EXPECT_TRUE(e->accepts("alice10.0.0.1", plain("example.com")));
    EXPECT_FALSE(e->accepts("bob10.0.0.1", plain("example.com")));   // another user behind the address
    EXPECT_FALSE(e->accepts("10.0.0.1", plain("example.com")));      // the address alone
    EXPECT_FALSE(e->accepts("alice10.0.0.2", plain("example.com")));  // another address
    // No user name and no address: never, even with a valid token, and nothing is stored.
    EXPECT_FALSE(e->accepts("", with_token("example.com", "s3cret", true)));
    EXPECT_FALSE(e->accepts("", with_token("example.com", "anything", false)));
    EXPECT_EQ(e->clients(), 1u);
    EXPECT_EQ(e->grants(), 1u);
}

TEST_F(Bypass, HostsOfGrantsAndRequests) {
    struct row {
        const char* what;
        bool strip_www, children, referer;
        std::string_view granted_host;  // the host of the request that carried the token
        std::string_view host, referer_host;
        bool accepted;
    } rows[] = {
        {"same host", true, true, false, "example.com", "example.com", "", true},
        {"www grant covers the bare host", true, false, false, "www.example.com", "example.com", "", true},
        {"bare grant covers www", true, false, false, "example.com", "www.example.com", "", true},
        {"www in any case", true, false, false, "WwW.Example.com", "example.com", "", true},
        {"www only once", true, false, false, "www.www.example.com", "example.com", "", false},
        {"no stripping: www is another host", false, false, false, "www.example.com", "example.com", "", false},
        {"no stripping, same www host", false, false, false, "www.example.com", "WWW.example.com", "", true},
        {"hosts compare without case", true, false, false, "Example.COM", "eXample.com", "", true},
        {"child of a grant", true, true, false, "example.com", "a.b.example.com", "", true},
        {"child of a www grant", true, true, false, "www.example.com", "cdn.example.com", "", true},
        {"children off", true, false, false, "example.com", "cdn.example.com", "", false},
        {"a parent is not covered", true, true, false, "cdn.example.com", "example.com", "", false},
        {"a sibling is not covered", true, true, false, "cdn.example.com", "img.example.com", "", false},
        {"a label suffix is no child", true, true, false, "example.com", "badexample.com", "", false},
        {"a top-level domain is never a candidate", true, true, false, "com", "example.com", "", false},
        {"granted referer", true, false, true, "example.com", "cdn.other.net", "example.com", true},
        {"granted referer in another case", true, false, true, "example.com", "cdn.other.net", "WWW.EXAMPLE.com", true},
        {"referer off", true, false, false, "example.com", "cdn.other.net", "example.com", false},
        {"child referer", true, true, true, "example.com", "cdn.other.net", "news.example.com", true},
        {"child referer, children off", true, false, true, "example.com", "cdn.other.net", "news.example.com", false},
        {"ungranted referer", true, true, true, "example.com", "cdn.other.net", "example.org", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        const auto e = make(settings(r.strip_www, r.children, r.referer));
        ASSERT_TRUE(e->accepts("10.0.0.1", with_token(r.granted_host, "s3cret", true)));
        EXPECT_EQ(e->accepts("10.0.0.1", plain(r.host, r.referer_host)), r.accepted);
    }
}

TEST_F(Bypass, AGrantIsStoredForTheLowerCasedStrippedHostOnly) {
    const auto e = make(settings(true, true, true));
    ASSERT_TRUE(e->accepts("10.0.0.1", with_token("WWW.Shop.Example.COM", "s3cret", true, "portal.example.org")));
    EXPECT_EQ(e->grants(), 1u);
    EXPECT_TRUE(e->accepts("10.0.0.1", plain("shop.example.com")));
    EXPECT_FALSE(e->accepts("10.0.0.1", plain("portal.example.org")));  // the referer gets no grant
    EXPECT_FALSE(e->accepts("10.0.0.1", plain("example.com")));
    // Empty hosts: nothing to grant.
    EXPECT_FALSE(e->accepts("10.0.0.2", with_token("", "s3cret", true, "example.com")));
    EXPECT_FALSE(e->accepts("10.0.0.2", with_token("www.", "s3cret", true)));
    EXPECT_EQ(e->grants(), 1u);
    EXPECT_EQ(e->clients(), 1u);
}

TEST_F(Bypass, ExpiredGrantsGoAtTheClientsCallsAndAtTheMinuteSweep) {
    auto short_lived = settings(true, true, false);
    short_lived.cache_duration = 10;
    const auto e = make(short_lived);
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(e->accepts("10.0.1." + std::to_string(i), with_token("example.com", "x", false)));
    ASSERT_EQ(e->clients(), 50u);
    // Expired, but no sweep is due yet: the client's own call purges its grant.
    advance(20);
    EXPECT_FALSE(e->accepts("10.0.1.7", plain("example.com")));
    EXPECT_LT(e->grants(), 50u);
    EXPECT_LT(e->clients(), 50u);
    EXPECT_GT(e->clients(), 0u);  // the other shards wait for the sweep
    // A minute after the start, the first call of anybody sweeps every client's expired grants.
    advance(40);
    EXPECT_FALSE(e->accepts("10.9.9.9", plain("example.org")));
    EXPECT_EQ(e->grants(), 0u);
    EXPECT_EQ(e->clients(), 0u);
}

TEST_F(Bypass, OneClientHoldsAtMostItsShareAndItsSoonestExpiringGoFirst) {
    const auto e = make(settings(false, false, false));
    const auto cap = gray::engine1::max_client_grants;
    ASSERT_TRUE(e->accepts("10.0.0.2", with_token("neighbour.example", "x", false)));
    for (std::size_t i = 0; i < cap; ++i) {
        ASSERT_TRUE(e->accepts("10.0.0.1", with_token("h" + std::to_string(i) + ".example", "x", false)));
        advance(0 == i % 100 ? 1 : 0);
    }
    EXPECT_EQ(e->grants(), cap + 1);
    ASSERT_TRUE(e->accepts("10.0.0.1", with_token("newest.example", "x", false)));
    EXPECT_EQ(e->grants(), cap + 1);
    EXPECT_FALSE(e->accepts("10.0.0.1", plain("h0.example")));  // the soonest to expire made way
    EXPECT_TRUE(e->accepts("10.0.0.1", plain("h999.example")));
    EXPECT_TRUE(e->accepts("10.0.0.1", plain("newest.example")));
    EXPECT_TRUE(e->accepts("10.0.0.2", plain("neighbour.example")));
}

TEST_F(Bypass, TheWholeCacheIsBoundedExpiredFirstThenSoonestToExpire) {
    const auto e = make(settings(false, false, false));
    const auto cap = gray::engine1::max_grants;
    const std::size_t per_client = 500;
    const auto filler = [&](std::size_t m) {
        return std::make_pair("c" + std::to_string(m / per_client), "h" + std::to_string(m % per_client) + ".example");
    };
    // The first ten grants are the oldest; then fill the cache one second later.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(e->accepts("old" + std::to_string(i), with_token("a.example", "x", false)));
    advance(1);
    for (std::size_t m = 0; m < cap - 10; ++m) {
        const auto [client, host] = filler(m);
        ASSERT_TRUE(e->accepts(client, with_token(host, "x", false)));
    }
    ASSERT_EQ(e->grants(), cap);

    // Full and nothing expired: the soonest to expire makes way.
    ASSERT_TRUE(e->accepts("late", with_token("a.example", "x", false)));
    EXPECT_EQ(e->grants(), cap);
    int old_left = 0;
    for (int i = 0; i < 10; ++i) old_left += e->accepts("old" + std::to_string(i), plain("a.example"));
    EXPECT_EQ(old_left, 9);

    // The sweep runs at t+899 and finds nothing; at t+900 the nine old grants have expired, and the next
    // grant of a full cache removes expired grants rather than any live one.
    advance(898);
    EXPECT_FALSE(e->accepts("nobody", plain("a.example")));
    advance(1);
    ASSERT_TRUE(e->accepts("later", with_token("b.example", "x", false)));
    std::size_t live = 0;
    for (std::size_t m = 0; m < cap - 10; ++m) {
        const auto [client, host] = filler(m);
        live += e->accepts(client, plain(host));
    }
    EXPECT_EQ(live, cap - 10);
    EXPECT_TRUE(e->accepts("late", plain("a.example")));
    EXPECT_TRUE(e->accepts("later", plain("b.example")));
    for (int i = 0; i < 10; ++i) EXPECT_FALSE(e->accepts("old" + std::to_string(i), plain("a.example")));
    EXPECT_EQ(e->grants(), cap - 9 + 1);
}

TEST_F(Bypass, DurationsAtTheEdgesOfTheClock) {
    auto s = settings(true, true, false);
    s.cache_duration = std::numeric_limits<std::int64_t>::max();
    const auto e = make(s);
    ASSERT_TRUE(e->accepts("10.0.0.1", with_token("example.com", "s3cret", true)));
    advance(1'000'000'000);
    EXPECT_TRUE(e->accepts("10.0.0.1", plain("example.com")));

    s.cache_duration = 0;  // the request passes, no grant is kept
    const auto f = make(s);
    EXPECT_TRUE(f->accepts("10.0.0.1", with_token("example.com", "s3cret", true)));
    EXPECT_FALSE(f->accepts("10.0.0.1", plain("example.com")));
    EXPECT_EQ(f->clients(), 0u);
}

TEST(BypassThreads, ManyThreadsKeepTheBounds) {
    flt::cfg::gray_engine settings;
    settings.cache_duration = 1'000'000'000'000;
    // Every call is a second later than the one before, so grants expire in the order they were made.
    auto ticks = std::make_shared<std::atomic<std::int64_t>>(start);
    gray::engine1 e(settings, [ticks] { return ticks->fetch_add(1); });
    constexpr int threads = 8;
    constexpr int clients_per_thread = 14;
    constexpr int hosts_per_client = 1'100;  // past the per-client share, and 123 200 in all
    std::atomic<int> lost{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (int h = 0; h < hosts_per_client; ++h)
                for (int c = 0; c < clients_per_thread; ++c) {
                    const auto client = "t" + std::to_string(t) + "c" + std::to_string(c);
                    const auto host = "h" + std::to_string(h) + ".example";
                    if (!e.accepts(client, with_token(host, "x", false)) || !e.accepts(client, plain(host))) ++lost;
                }
        });
    for (auto& t : pool) t.join();
    EXPECT_EQ(lost.load(), 0);
    EXPECT_EQ(e.grants(), gray::engine1::max_grants);
    EXPECT_EQ(e.clients(), static_cast<std::size_t>(threads * clients_per_thread));
    for (int t = 0; t < threads; ++t)
        for (int c = 0; c < clients_per_thread; ++c) {
            const auto client = "t" + std::to_string(t) + "c" + std::to_string(c);
            EXPECT_TRUE(e.accepts(client, plain("h" + std::to_string(hosts_per_client - 1) + ".example")));
            EXPECT_FALSE(e.accepts(client, plain("h0.example")));
        }
}

TEST(BypassFactory, BuildsAnEngineOverTheSettingsAndTheSystemClock) {
    flt::cfg::gray_engine s;
    s.tokens = {{"s3cret", "office"}};
    const auto e = gray::engine_factory::construct(s);
    ASSERT_TRUE(e);
    EXPECT_FALSE(e->accepts("10.0.0.1", {"example.com", "", "wrong", true}));
    EXPECT_TRUE(e->accepts("10.0.0.1", {"example.com", "", "s3cret", true}));
    EXPECT_TRUE(e->accepts("10.0.0.1", {"www.example.com", "", "", true}));  // strip_www on by default
}

}  // namespace
