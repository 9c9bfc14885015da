#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "include.core/utility/log/rate_limit.hpp"

using namespace std::chrono_literals;
using std::chrono::steady_clock;
using utility::log::rate_limit;

namespace {

struct manual_clock {
    std::shared_ptr<steady_clock::time_point> now = std::make_shared<steady_clock::time_point>(steady_clock::time_point{} + 1h);
    rate_limit::clock fn() const {
        return [n = now] { return *n; };
    }
    void advance(steady_clock::duration d) const { *now += d; }
};

// How many of `n` lines at the present moment pass, and the last suppressed count seen.
std::pair<int, std::uint64_t> offer(rate_limit& limit, int n) {
    int passed = 0;
    std::uint64_t last = 0;
    for (int i = 0; i < n; ++i) {
        std::uint64_t held = 99;
        if (limit.admit(held)) {
            ++passed;
            last = held;
        }
    }
    return {passed, last};
}

TEST(LogRateLimit, AtMostNPerSecondAndTheNextLineSaysHowManyWereHeldBack) {
    manual_clock clock;
    rate_limit limit(3, clock.fn());
    EXPECT_EQ(offer(limit, 10), (std::pair<int, std::uint64_t>{3, 0}));  // 7 held back
    clock.advance(999ms);
    EXPECT_EQ(offer(limit, 5), (std::pair<int, std::uint64_t>{0, 0}));  // still the same second: 12 held
    clock.advance(1ms);
    std::uint64_t held = 0;
    ASSERT_TRUE(limit.admit(held));
    EXPECT_EQ(held, 12u);
    ASSERT_TRUE(limit.admit(held));
    EXPECT_EQ(held, 0u);  // counted once only
    clock.advance(10s);
    EXPECT_EQ(offer(limit, 3), (std::pair<int, std::uint64_t>{3, 0}));
}

TEST(LogRateLimit, OneLinePerLongerWindow) {
    manual_clock clock;
    rate_limit limit(1, 10s, clock.fn());
    EXPECT_EQ(offer(limit, 4), (std::pair<int, std::uint64_t>{1, 0}));
    clock.advance(9999ms);
    EXPECT_EQ(offer(limit, 2), (std::pair<int, std::uint64_t>{0, 0}));
    clock.advance(1ms);
    std::uint64_t held = 0;
    ASSERT_TRUE(limit.admit(held));
    EXPECT_EQ(held, 5u);
}

TEST(LogRateLimit, SuppressedNote) {
    EXPECT_EQ(utility::log::suppressed_note(0), "");
    EXPECT_EQ(utility::log::suppressed_note(42), " (suppressed 42 similar lines)");
}

TEST(LogRateLimit, ManyThreadsShareOneLimitAndNoLineIsMiscounted) {
    manual_clock clock;  // one second for the whole test
    rate_limit limit(10, clock.fn());
    std::atomic<int> passed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                std::uint64_t held = 0;
                if (limit.admit(held)) ++passed;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(passed.load(), 10);
    clock.advance(1s);
    std::uint64_t held = 0;
    ASSERT_TRUE(limit.admit(held));
    EXPECT_EQ(held, 8u * 1000 - 10);
}

}  // namespace
