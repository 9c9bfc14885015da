#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include "libs/network_server/resolver.hpp"
#include "libs/perf/counters.hpp"
#include "tests/unit/support/perf_values.hpp"

namespace {

using endpoint = boost::asio::ip::tcp::endpoint;
using endpoints = std::vector<endpoint>;

endpoint ep(const char* address, unsigned short port) { return {boost::asio::ip::make_address(address), port}; }

struct manual_seconds {
    std::shared_ptr<std::int64_t> now = std::make_shared<std::int64_t>(1000000);
    network::cache_clock fn() const {
        return [n = now] { return *n; };
    }
};

class DnsCache : public ::testing::Test {
protected:
    std::uint64_t counter(std::uint32_t id) {
        return ostrany::test::current_perf_values().at({"Ostrany - DNS", id});
    }
    std::uint64_t hits() { return counter(4); }
    std::uint64_t misses() { return counter(5); }
    std::uint64_t size() { return counter(6); }

    std::shared_ptr<perf::counters> counters_ = perf::counters_factory::create();
    manual_seconds clock_;
    std::shared_ptr<network::resolver> cache_ = network::resolver_factory::instance({true, 300}, clock_.fn());
    const endpoints two_ = {ep("192.0.2.7", 443), ep("2001:db8::7", 443)};
};

TEST_F(DnsCache, HitsOnlyTheExactHostAndPort) {
    cache_->store("www.example.com", "443", two_);
    EXPECT_EQ(size(), 1u);
    *clock_.now += 299;
    EXPECT_EQ(cache_->lookup("www.example.com", "443"), two_);
    EXPECT_EQ(hits(), 1u);
    EXPECT_EQ(misses(), 0u);
    EXPECT_TRUE(cache_->lookup("www.Example.com", "443").empty());
    EXPECT_TRUE(cache_->lookup("www.example.com", "80").empty());
    EXPECT_TRUE(cache_->lookup("www.example.com ", "443").empty());
    EXPECT_EQ(hits(), 1u);
    EXPECT_EQ(misses(), 3u);
}

TEST_F(DnsCache, ServesUpToTheExpirySecondAndKeepsTheEntryUntilAPurge) {
    cache_->store("a.example", "443", two_);
    *clock_.now += 300;
    EXPECT_EQ(cache_->lookup("a.example", "443"), two_);
    *clock_.now += 1;
    EXPECT_TRUE(cache_->lookup("a.example", "443").empty());
    EXPECT_EQ(hits(), 1u);
    EXPECT_EQ(misses(), 1u);
    // The expired entry is still counted: purges run only inside a store, at most every 600 s.
    cache_->store("b.example", "443", two_);
    EXPECT_EQ(size(), 2u);
    *clock_.now += 299;  // 600 s after the cache was made
    cache_->store("c.example", "443", two_);
    EXPECT_EQ(size(), 2u);  // a.example is gone, b.example still lives
    EXPECT_EQ(cache_->lookup("b.example", "443"), two_);
}

TEST_F(DnsCache, StoringAgainReplacesAndRestartsTheLifetimeButAnEmptyListIsIgnored) {
    cache_->store("a.example", "443", two_);
    *clock_.now += 200;
    const endpoints one = {ep("192.0.2.9", 443)};
    cache_->store("a.example", "443", one);
    cache_->store("a.example", "443", {});
    *clock_.now += 250;  // 450 s after the first store, 250 s after the second
    EXPECT_EQ(cache_->lookup("a.example", "443"), one);
    EXPECT_EQ(size(), 1u);
}

TEST_F(DnsCache, DisabledCacheStoresNothingAndCountsNothing) {
    auto off = network::resolver_factory::instance({false, 300}, clock_.fn());
    off->store("a.example", "443", two_);
    EXPECT_TRUE(off->lookup("a.example", "443").empty());
    EXPECT_EQ(hits(), 0u);
    EXPECT_EQ(misses(), 0u);
    EXPECT_EQ(size(), 0u);
}

TEST(TimedCache, DropsTheLeastRecentlyUsedBeyondItsCapacity) {
    std::int64_t now = 0;
    network::timed_cache<int> cache(true, 300, 2, [&] { return now; });
    cache.store("a", 1);
    cache.store("b", 2);
    int v = 0;
    EXPECT_TRUE(cache.lookup("a", v));  // a is now the most recently used
    cache.store("c", 3);
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_FALSE(cache.lookup("b", v));
    EXPECT_TRUE(cache.lookup("a", v));
    EXPECT_EQ(v, 1);
    EXPECT_TRUE(cache.lookup("c", v));
    EXPECT_EQ(v, 3);
    // Storing an existing key again counts as a use.
    cache.store("a", 10);
    cache.store("d", 4);
    EXPECT_FALSE(cache.lookup("c", v));
    EXPECT_TRUE(cache.lookup("a", v));
    EXPECT_EQ(v, 10);
}

TEST(TimedCache, PurgeAfterEvictionLeavesNoDanglingEntries) {
    std::int64_t now = 0;
    network::timed_cache<int> cache(true, 10, 3, [&] { return now; });
    for (int i = 0; i < 10; ++i) cache.store("k" + std::to_string(i), i);
    now = 600;
    cache.store("fresh", 1);
    EXPECT_EQ(cache.size(), 1u);
    for (int i = 0; i < 5; ++i) cache.store("n" + std::to_string(i), i);
    EXPECT_EQ(cache.size(), 3u);
    int v = 0;
    EXPECT_TRUE(cache.lookup("n4", v));
    EXPECT_FALSE(cache.lookup("fresh", v));
}

}  // namespace
