#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <malloc.h>

#include "libs/network_server/limiter.hpp"
#include "libs/perf/counters.hpp"
#include "tests/unit/support/error_of.hpp"
#include "tests/unit/support/logged.hpp"
#include "tests/unit/support/perf_values.hpp"

using namespace std::chrono_literals;
using ostrany::test::error_of;
using std::chrono::steady_clock;

namespace {

// A clock the test moves by hand.
struct manual_clock {
    std::shared_ptr<steady_clock::time_point> now = std::make_shared<steady_clock::time_point>(steady_clock::time_point{} + 1h);
    network::limits::clock fn() const {
        return [n = now] { return *n; };
    }
    void advance(steady_clock::duration d) const { *now += d; }
};

network::limiter_settings limits(std::uint64_t total, std::uint64_t single, std::uint64_t rate) {
    return {true, total, single, rate};
}

void expect_result(const network::limits::acquire_result& r, bool allowed, std::uint64_t client, std::uint64_t total,
                   const std::string& reason) {
    EXPECT_EQ(r.allowed, allowed);
    EXPECT_EQ(r.client_connections, client);
    EXPECT_EQ(r.total_connections, total);
    EXPECT_EQ(r.reason, reason);
}

TEST(Limiter, DisabledAdmitsEverythingAndCountsNothing) {
    manual_clock clock;
    auto l = network::limiter_factory::instance({false, 0, 0, 0}, clock.fn());
    for (int i = 0; i < 3; ++i) expect_result(l->acquire("10.0.0.1"), true, 0, 0, "");
    l->release("10.0.0.1");
    auto t = network::throttler_factory::instance({false, 1, 0}, clock.fn());
    const auto r = t->delay_for("10.0.0.1", 1u << 30);
    EXPECT_FALSE(r.delay_required);
    EXPECT_EQ(r.delay, 0);
    EXPECT_EQ(r.reason, "");
}

TEST(Limiter, TotalLimitRefusesUntilAReleaseFreesAPlace) {
    manual_clock clock;
    auto l = network::limiter_factory::instance(limits(2, 100, 100), clock.fn());
    expect_result(l->acquire("10.0.0.1"), true, 1, 1, "");
    expect_result(l->acquire("10.0.0.2"), true, 1, 2, "");
    expect_result(l->acquire("10.0.0.1"), false, 1, 2, "total connections to proxy exceeds limits");
    expect_result(l->acquire("10.0.0.3"), false, 0, 2, "total connections to proxy exceeds limits");
    l->release("10.0.0.2");
    expect_result(l->acquire("10.0.0.3"), true, 1, 2, "");
}

TEST(Limiter, SingleAddressLimitCountsPerAddress) {
    manual_clock clock;
    auto l = network::limiter_factory::instance(limits(100, 1, 100), clock.fn());
    expect_result(l->acquire("10.0.0.1"), true, 1, 1, "");
    expect_result(l->acquire("10.0.0.1"), false, 1, 1,
                  "total connections to proxy from this single client IP exceeds limits");
    expect_result(l->acquire("10.0.0.2"), true, 1, 2, "");
    l->release("10.0.0.1");
    expect_result(l->acquire("10.0.0.1"), true, 1, 2, "");
}

TEST(Limiter, MaximumOfZeroAdmitsNothing) {
    struct row {
        network::limiter_settings settings;
        const char* reason;
    };
    const row rows[] = {
        {limits(0, 100, 100), "total connections to proxy exceeds limits"},
        {limits(100, 0, 100), "total connections to proxy from this single client IP exceeds limits"},
    };
    manual_clock clock;
    for (const auto& r : rows) {
        auto l = network::limiter_factory::instance(r.settings, clock.fn());
        expect_result(l->acquire("10.0.0.1"), false, 0, 0, r.reason);
    }
}

TEST(Limiter, RateRefillsByElapsedTimeKeepingFractions) {
    manual_clock clock;
    auto l = network::limiter_factory::instance(limits(100, 100, 1), clock.fn());
    const std::string rate = "rate of connections per second to proxy from this single client IP exceeds limits";
    // A new address holds two tokens.
    EXPECT_TRUE(l->acquire("10.0.0.1").allowed);
    EXPECT_TRUE(l->acquire("10.0.0.1").allowed);
    expect_result(l->acquire("10.0.0.1"), false, 2, 2, rate);
    // Retrying every 500 ms gathers half a token each time and gets in after a second.
    clock.advance(500ms);
    expect_result(l->acquire("10.0.0.1"), false, 2, 2, rate);
    clock.advance(500ms);
    expect_result(l->acquire("10.0.0.1"), true, 3, 3, "");
    expect_result(l->acquire("10.0.0.1"), false, 3, 3, rate);
    // Another address has a bucket of its own.
    EXPECT_TRUE(l->acquire("10.0.0.2").allowed);
    // A long pause fills the bucket to its size, no further.
    clock.advance(1h);
    EXPECT_TRUE(l->acquire("10.0.0.1").allowed);
    EXPECT_TRUE(l->acquire("10.0.0.1").allowed);
    EXPECT_FALSE(l->acquire("10.0.0.1").allowed);
}

TEST(Limiter, RateOfFiveGainsATokenEveryTwoHundredMilliseconds) {
    manual_clock clock;
    auto l = network::limiter_factory::instance(limits(100, 100, 5), clock.fn());
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(l->acquire("10.0.0.1").allowed) << i;
    EXPECT_FALSE(l->acquire("10.0.0.1").allowed);
    for (int step = 0; step < 3; ++step) {
        clock.advance(100ms);
        EXPECT_FALSE(l->acquire("10.0.0.1").allowed) << step;
        clock.advance(100ms);
        EXPECT_TRUE(l->acquire("10.0.0.1").allowed) << step;
    }
}

TEST(Limiter, RateOfZeroIsUnlimited) {
    manual_clock clock;
    auto l = network::limiter_factory::instance(limits(100000, 100000, 0), clock.fn());
    for (int i = 0; i < 10000; ++i) ASSERT_TRUE(l->acquire("10.0.0.1").allowed) << i;
}

TEST(Limiter, ReleaseGivesBackOnlyWhatWasAdmitted) {
    manual_clock clock;
    auto l = network::limiter_factory::instance(limits(2, 100, 100), clock.fn());
    EXPECT_TRUE(l->acquire("10.0.0.1").allowed);
    EXPECT_TRUE(l->acquire("10.0.0.1").allowed);
    // Neither an unknown address, nor an empty one, nor more releases than admissions free a place
    // that another connection holds.
    l->release("10.0.0.9");
    l->release("");
    expect_result(l->acquire("10.0.0.2"), false, 0, 2, "total connections to proxy exceeds limits");
    l->release("10.0.0.1");
    l->release("10.0.0.1");
    l->release("10.0.0.1");
    expect_result(l->acquire("10.0.0.2"), true, 1, 1, "");
    expect_result(l->acquire("10.0.0.2"), true, 2, 2, "");
}

TEST(Limiter, BusyAddressesOutliveTheIdleSweep) {
    manual_clock clock;
    auto l = network::limiter_factory::instance(limits(100, 1, 100), clock.fn());
    EXPECT_TRUE(l->acquire("10.0.0.1").allowed);
    EXPECT_TRUE(l->acquire("10.0.0.2").allowed);
    l->release("10.0.0.2");
    clock.advance(11min);
    EXPECT_TRUE(l->acquire("10.0.0.3").allowed);  // runs the sweep
    // The open connection of 10.0.0.1 is still counted; the idle 10.0.0.2 starts afresh.
    expect_result(l->acquire("10.0.0.1"), false, 1, 2,
                  "total connections to proxy from this single client IP exceeds limits");
    expect_result(l->acquire("10.0.0.2"), true, 1, 3, "");
}

TEST(TokenLimiterFactory, RefusesAnEmptyBucketOrRate) {
    const auto now = steady_clock::now();
    EXPECT_EQ(error_of([&] { network::limits::token_limiter_factory::construct(0, 0, now); }),
              "token_limiter_factory::construct - max_bucket_size is zero");
    EXPECT_EQ(error_of([&] { network::limits::token_limiter_factory::construct(2, 0, now); }),
              "token_limiter_factory::construct - replenish_tokens is zero");
    EXPECT_NE(network::limits::token_limiter_factory::construct(2, 1, now), nullptr);
}

TEST(Throttler, DelayArithmetic) {
    struct row {
        const char* name;
        std::uint64_t first_bytes;           // written when the entry is made
        steady_clock::duration later;        // then this much later
        std::uint64_t later_bytes;           // these bytes
        std::int64_t delay;
        std::string reason;
    };
    const std::uint64_t max = 1048576;
    const row rows[] = {
        {"3.5 MiB in the first second", 0, 1000ms, 3670016, 2000,
         "current speed 3670016 bytes/sec is higher that max allowable speed of 1048576 bytes/sec, write is delayed "
         "for 2000 milliseconds"},
        {"the maximum in the first millisecond", 0, 0ms, 1048576, 0, ""},
        {"one byte above it in the first millisecond", 0, 0ms, 1048577, 1000,
         "current speed 1048577 bytes/sec is higher that max allowable speed of 1048576 bytes/sec, write is delayed "
         "for 1000 milliseconds"},
        {"below the maximum", 1000, 2000ms, 1000000, 0, ""},
        // The target is truncated to whole seconds: 1.5 MiB after 1.2 s is above the maximum but gets no delay.
        {"within the truncated second", 0, 1200ms, 1572864, 0, ""},
        {"the average counts every byte since the first", 2097152, 500ms, 1048576, 2500,
         "current speed 6291456 bytes/sec is higher that max allowable speed of 1048576 bytes/sec, write is delayed "
         "for 2500 milliseconds"},
    };
    for (const auto& r : rows) {
        manual_clock clock;
        auto t = network::throttler_factory::instance({true, max, 4194304}, clock.fn());
        t->delay_for("10.0.0.1", r.first_bytes);
        clock.advance(r.later);
        const auto got = t->delay_for("10.0.0.1", r.later_bytes);
        EXPECT_EQ(got.delay_required, r.delay != 0) << r.name;
        EXPECT_EQ(got.delay, r.delay) << r.name;
        EXPECT_EQ(got.reason, r.reason) << r.name;
        // Another address is not slowed down by the first.
        EXPECT_FALSE(t->delay_for("10.0.0.2", 1).delay_required) << r.name;
    }
}

// Bytes the allocator has handed out and not yet taken back.
std::size_t heap_in_use() {
    const auto info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

TEST(Throttler, AMillionPassingAddressesLeaveNothingBehindOnceIdle) {
    manual_clock clock;
    auto t = network::throttler_factory::instance({true, 1048576, 4194304}, clock.fn());
    const std::size_t before = heap_in_use();
    constexpr std::uint32_t n = 1'000'000;
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::string address = "10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." +
                                    std::to_string(i & 255);
        t->delay_for(address, 1000);
    }
    EXPECT_EQ(t->addresses(), n);  // about 150 MB of entries
    clock.advance(10min);
    t->delay_for("10.255.0.1", 1);  // the next write sweeps
    EXPECT_EQ(t->addresses(), 1u);
    EXPECT_LT(heap_in_use(), before + 1024 * 1024);
}

TEST(Throttler, AnIdleAddressStartsItsAverageAgain) {
    manual_clock clock;
    auto t = network::throttler_factory::instance({true, 1000, 0}, clock.fn());
    // 10 s worth of bytes within the first second: well above the maximum.
    EXPECT_EQ(t->delay_for("10.0.0.1", 10000).delay, 10000);
    clock.advance(9min);
    // Still the old average (20000 bytes over 540 s): below the maximum, so the burst passes.
    EXPECT_FALSE(t->delay_for("10.0.0.1", 10000).delay_required);
    clock.advance(10min);
    EXPECT_FALSE(t->delay_for("10.0.0.2", 1).delay_required);  // sweeps 10.0.0.1 away
    EXPECT_EQ(t->addresses(), 1u);
    // A new average: the burst is above the maximum again.
    EXPECT_EQ(t->delay_for("10.0.0.1", 10000).delay, 10000);
    EXPECT_EQ(t->addresses(), 2u);
}

TEST(Throttler, IdleAddressesAreSweptAtMostOnceAMinute) {
    manual_clock clock;
    auto t = network::throttler_factory::instance({true, 1048576, 0}, clock.fn());
    t->delay_for("10.0.0.1", 1);  // t = 0
    clock.advance(30s);
    t->delay_for("10.0.0.2", 1);  // t = 0:30
    clock.advance(9min + 30s);
    t->delay_for("10.0.0.3", 1);  // t = 10:00, a sweep: 10.0.0.1 is idle for 10 minutes, 10.0.0.2 not yet
    EXPECT_EQ(t->addresses(), 2u);
    clock.advance(59s);
    t->delay_for("10.0.0.3", 1);  // t = 10:59, 10.0.0.2 idle for 10:29, but no sweep within the minute
    EXPECT_EQ(t->addresses(), 2u);
    clock.advance(1s);
    t->delay_for("10.0.0.3", 1);  // t = 11:00, the next sweep
    EXPECT_EQ(t->addresses(), 1u);
}

// A write keeps an address: only the time since its last write counts.
TEST(Throttler, AnAddressWrittenToWithinTenMinutesIsKept) {
    manual_clock clock;
    auto t = network::throttler_factory::instance({true, 1048576, 0}, clock.fn());
    for (int i = 0; i < 30; ++i) {
        t->delay_for("10.0.0.1", 1);
        clock.advance(9min);
    }
    EXPECT_EQ(t->addresses(), 1u);
}

TEST(Throttler, BandwidthOfZeroIsUnlimited) {
    manual_clock clock;
    auto t = network::throttler_factory::instance({true, 0, 0}, clock.fn());
    for (std::uint64_t n : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{1} << 40}) {
        const auto r = t->delay_for("10.0.0.1", n);
        EXPECT_FALSE(r.delay_required);
        EXPECT_EQ(r.delay, 0);
    }
}

using ostrany::test::logged;

TEST(LimitsSettings, AnUnlimitedRateOrBandwidthIsWarnedOfWhenLimitsAreOn) {
    EXPECT_NE(logged([] { network::limiter_factory::instance({true, 10, 10, 0}); })
                  .find("[warning] limiter - single_connections_per_sec is 0, new connections per client address are "
                        "not rate-limited"),
              std::string::npos);
    EXPECT_NE(logged([] { network::throttler_factory::instance({true, 0, 10}); })
                  .find("[warning] throttler - single_bandwidth_per_sec is 0, bandwidth towards client addresses is "
                        "not limited"),
              std::string::npos);
    EXPECT_EQ(logged([] {
                  network::limiter_factory::instance({false, 10, 10, 0});
                  network::throttler_factory::instance({false, 0, 10});
                  network::limiter_factory::instance({true, 10, 10, 1});
                  network::throttler_factory::instance({true, 1, 10});
              }),
              "");
}

// Many threads open and close connections through the limiter while counting them; the limits hold at
// every moment and the totals agree at the end.
TEST(LimiterConcurrency, AdmissionsReleasesAndCountersAgree) {
    auto counters = perf::counters_factory::create();
    constexpr std::uint64_t total_max = 6;
    auto l = network::limiter_factory::instance(limits(total_max, 2, 0));
    constexpr int threads = 8;
    constexpr int rounds = 20000;
    std::atomic<std::uint64_t> inside{0};
    std::atomic<std::uint64_t> most_inside{0};
    std::atomic<std::uint64_t> admitted{0};
    std::atomic<std::uint64_t> refused{0};
    std::atomic<bool> broken_result{false};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            const std::string address = "10.0.0." + std::to_string(t % 4);
            for (int r = 0; r < rounds; ++r) {
                const auto res = l->acquire(address);
                if (!res.allowed) {
                    if (res.reason.empty() || res.total_connections > total_max || res.client_connections > 2)
                        broken_result = true;
                    perf::sessions::dropped_client_limits();
                    refused.fetch_add(1);
                    continue;
                }
                if (res.total_connections > total_max || res.client_connections > 2) broken_result = true;
                perf::sessions::created();
                const auto now_inside = inside.fetch_add(1) + 1;
                auto seen = most_inside.load();
                while (now_inside > seen && !most_inside.compare_exchange_weak(seen, now_inside)) {
                }
                admitted.fetch_add(1);
                inside.fetch_sub(1);
                l->release(address);
                perf::sessions::destroyed();
            }
        });
    for (auto& t : pool) t.join();
    EXPECT_FALSE(broken_result);
    EXPECT_LE(most_inside.load(), total_max);
    EXPECT_EQ(admitted + refused, std::uint64_t{threads} * rounds);
    const auto v = ostrany::test::current_perf_values();
    EXPECT_EQ(v.at({"Ostrany - Sessions", 1}), admitted.load());
    EXPECT_EQ(v.at({"Ostrany - Sessions", 3}), 0u);
    EXPECT_EQ(v.at({"Ostrany - Sessions", 7}), refused.load());
    // Every place was given back: the proxy admits its full total again.
    for (std::uint64_t i = 0; i < total_max; ++i)
        EXPECT_TRUE(l->acquire("10.0.1." + std::to_string(i)).allowed) << i;
    EXPECT_FALSE(l->acquire("10.0.2.1").allowed);
}

}  // namespace
