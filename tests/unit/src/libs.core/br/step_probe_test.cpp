// The step probe's histogram: the 99.9th percentile within a bucket's width, the exact maximum and
// the steps over 1 ms.
#include <gtest/gtest.h>

#include "libs.core/br/step_probe.hpp"

namespace {

TEST(StepProbe, PercentileMaximumAndLongSteps) {
    struct row {
        std::uint64_t fast_us;
        std::uint64_t slow_us;
        std::uint64_t slow_count;  // of 10 000 steps
        std::uint64_t p99_9_low, p99_9_high;
    };
    const row rows[] = {
        // Ten slow steps in 10 000 are the last 0.1 %: the percentile stays with the fast ones.
        {3, 5000, 10, 3, 3},
        {40, 5000, 10, 40, 47},
        // Eleven reach into it.
        {40, 5000, 11, 5000, 5000},
        {40, 1000, 11, 1000, 1023},
    };
    for (const auto& r : rows) {
        br::step_probe::clear();
        for (std::uint64_t i = 0; i < 10000 - r.slow_count; ++i) br::step_probe::record(r.fast_us);
        for (std::uint64_t i = 0; i < r.slow_count; ++i) br::step_probe::record(r.slow_us);
        const auto s = br::step_probe::read();
        EXPECT_EQ(s.steps, 10000u);
        EXPECT_GE(s.p99_9_us, r.p99_9_low) << r.fast_us << " " << r.slow_count;
        EXPECT_LE(s.p99_9_us, r.p99_9_high) << r.fast_us << " " << r.slow_count;
        EXPECT_EQ(s.max_us, r.slow_us);
        EXPECT_EQ(s.over_1ms, r.slow_us > 1000 ? r.slow_count : 0u);
    }
    br::step_probe::clear();
    EXPECT_EQ(br::step_probe::read().steps, 0u);
    EXPECT_EQ(br::step_probe::read().p99_9_us, 0u);
}

}  // namespace
