// A limit armed and cleared without timer operations still runs out exactly when its latest arming says.
#include <chrono>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "libs/network_session/lazy_limit.hpp"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

struct fixture {
    boost::asio::io_context ios;
    boost::asio::strand<boost::asio::io_context::executor_type> strand = boost::asio::make_strand(ios);
    std::vector<clock_type::duration> fired;  // when each expiry ran, from the start
    clock_type::time_point start = clock_type::now();

    std::function<void()> recorder() {
        return [this] { fired.push_back(clock_type::now() - start); };
    }
    // Runs `step` on the strand after `after`.
    void at(clock_type::duration after, std::function<void()> step) {
        auto t = std::make_shared<boost::asio::steady_timer>(strand, after);
        t->async_wait([t, step = std::move(step)](const boost::system::error_code&) { step(); });
    }
    void run_for(clock_type::duration d) { ios.run_for(d); }
};

TEST(LazyLimit, RunsOutAtTheLatestArmingWhicheverComesFirst) {
    struct row {
        const char* name;
        clock_type::duration first, second;  // the second arming comes 20 ms after the first
    };
    for (const row& r : {row{"a shorter limit replaces a longer wait", 2s, 30ms},
                         row{"a longer limit waits on past the first wait", 30ms, 120ms}}) {
        SCOPED_TRACE(r.name);
        fixture f;
        network::lazy_limit limit(f.strand);
        std::uint64_t second = 0;
        f.at(0ms, [&] { limit.arm(r.first, f.recorder()); });
        f.at(20ms, [&] { second = limit.arm(r.second, f.recorder()); });
        f.run_for(20ms + r.second + 300ms);
        ASSERT_EQ(f.fired.size(), 1u);
        EXPECT_GE(f.fired[0], 20ms + r.second);
        EXPECT_LT(f.fired[0], 20ms + r.second + 250ms);
        EXPECT_TRUE(limit.expired(second));
    }
}

TEST(LazyLimit, ClearedOrReplacedArmingsNeverRun) {
    fixture f;
    network::lazy_limit limit(f.strand);
    std::uint64_t first = 0, second = 0;
    f.at(0ms, [&] { first = limit.arm(30ms, f.recorder()); });
    f.at(10ms, [&] { limit.clear(first); });
    f.run_for(80ms);
    EXPECT_TRUE(f.fired.empty());
    EXPECT_FALSE(limit.expired(first));

    // A late clear of an older arming leaves the newer one armed.
    f.at(0ms, [&] { first = limit.arm(2s, f.recorder()); });
    f.at(5ms, [&] { second = limit.arm(30ms); });  // the function armed last, again
    f.at(10ms, [&] { limit.clear(first); });
    f.ios.restart();
    f.run_for(150ms);
    EXPECT_EQ(f.fired.size(), 1u);
    EXPECT_FALSE(limit.expired(first));
    EXPECT_TRUE(limit.expired(second));
    EXPECT_FALSE(limit.expired(0));
}

TEST(LazyLimit, GoesAwayWithItsOwnerWhileAWaitIsPending) {
    fixture f;
    bool ran = false;
    {
        network::lazy_limit limit(f.strand);
        boost::asio::post(f.strand, [&] { limit.arm(20ms, [&] { ran = true; }); });
        f.ios.poll();
    }
    f.run_for(60ms);
    EXPECT_FALSE(ran);
}

}  // namespace
