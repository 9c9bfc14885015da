#include <string>

#include <gtest/gtest.h>

#include "libs/crypto_ca/cacher.hpp"

namespace {

using cache = crypto::cacher<std::string>;

TEST(CertificateCache, ExpiredEntryMissesButStaysUntilPurge) {
    cache c(true, 10, 1000);
    c.store("a", "A", 1000);
    EXPECT_EQ(c.lookup("a", 1010).value_or(""), "A");  // expiry == now is still valid
    EXPECT_FALSE(c.lookup("a", 1011).has_value());
    EXPECT_EQ(c.size(), 1u);
    // A store before the purge time leaves expired entries; one at or after it sweeps them.
    c.store("b", "B", 1599);
    EXPECT_EQ(c.size(), 2u);
    c.store("c", "C", 1600);
    EXPECT_EQ(c.size(), 2u);
    EXPECT_FALSE(c.lookup("a", 1600).has_value());
    EXPECT_EQ(c.lookup("b", 1600).value_or(""), "B");
    // The next sweep is 600 seconds after the last one.
    c.store("d", "D", 1620);
    c.store("e", "E", 2199);
    EXPECT_EQ(c.size(), 4u);
    c.store("e", "E", 2200);
    EXPECT_EQ(c.size(), 1u);
}

TEST(CertificateCache, DisabledCacheStoresNothing) {
    cache c(false, 3600, 0);
    c.store("a", "A", 1);
    EXPECT_EQ(c.size(), 0u);
    EXPECT_FALSE(c.lookup("a", 1).has_value());
}

TEST(CertificateCache, FullCacheDropsLeastRecentlyUsed) {
    cache c(true, 3600, 0, 3);
    c.store("a", "A", 1);
    c.store("b", "B", 2);
    c.store("c", "C", 3);
    ASSERT_TRUE(c.lookup("a", 4).has_value());  // a is now the most recent
    c.store("d", "D", 5);
    EXPECT_EQ(c.size(), 3u);
    EXPECT_FALSE(c.lookup("b", 6).has_value());
    EXPECT_TRUE(c.lookup("a", 6).has_value());
    EXPECT_TRUE(c.lookup("c", 6).has_value());
    EXPECT_TRUE(c.lookup("d", 6).has_value());
    // Overwriting an entry neither grows the cache nor evicts another.
    c.store("c", "C2", 7);
    EXPECT_EQ(c.size(), 3u);
    EXPECT_EQ(c.lookup("c", 7).value_or(""), "C2");
    EXPECT_TRUE(c.lookup("a", 7).has_value());
}

TEST(CertificateCache, HugeTimeToLiveDoesNotOverflowIntoThePast) {
    cache c(true, UINT64_MAX, 1700000000);
    c.store("a", "A", 1700000000);
    EXPECT_TRUE(c.lookup("a", 1800000000).has_value());
    cache d(true, static_cast<std::uint64_t>(INT64_MAX) - 5, 1700000000);
    d.store("a", "A", 1700000000);
    EXPECT_TRUE(d.lookup("a", 1800000000).has_value());
}

}  // namespace
