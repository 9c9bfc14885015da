#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "libs/kernel_app/app.hpp"
#include "libs/kernel_daemon/daemon.hpp"

using namespace std::chrono_literals;

namespace {

// An application whose reloads the test can hold open and make fail.
class held_app : public kernel::app {
public:
    void reload() override {
        std::unique_lock lock(mutex_);
        ++started_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_ >= started_; });
        ++finished_;
        changed_.notify_all();
        if (fail_on_ == finished_) throw std::runtime_error("reload failed on purpose");
    }
    void release_one() {
        std::lock_guard lock(mutex_);
        ++released_;
        changed_.notify_all();
    }
    void release_all() {
        std::lock_guard lock(mutex_);
        released_ = 1000;
        changed_.notify_all();
    }
    bool wait_started(int n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 5s, [&] { return started_ >= n; });
    }
    bool wait_finished(int n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 5s, [&] { return finished_ >= n; });
    }
    int started() {
        std::lock_guard lock(mutex_);
        return started_;
    }
    int fail_on_ = 0;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int started_ = 0, finished_ = 0, released_ = 0;
};

// Waits until the loop has reset the reload event after the pass that just ended.
bool wait_reset(kernel_daemon::service_events& events) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (events.reload.is_set()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// Ends a loop left running by a failed assertion, so the test fails instead of hanging.
struct loop_guard {
    kernel_daemon::service_events& events;
    held_app& app;
    ~loop_guard() {
        events.stop.set();
        app.release_all();
    }
};

TEST(ServiceLoop, RequestsDuringAReloadAreAbsorbed) {
    kernel_daemon::service_events events;
    held_app app;
    auto loop = std::async(std::launch::async, [&] { return kernel_daemon::serve(events, app); });
    loop_guard guard{events, app};

    ASSERT_TRUE(app.wait_started(1));  // the first creation runs at once
    events.reload.set();               // two requests while it runs
    events.reload.set();
    app.release_one();
    ASSERT_TRUE(app.wait_finished(1));
    ASSERT_TRUE(wait_reset(events));
    EXPECT_EQ(app.started(), 1) << "requests made during a reload started another one";

    events.reload.set();  // a request after the reset starts the next pass
    ASSERT_TRUE(app.wait_started(2));
    app.release_all();
    ASSERT_TRUE(app.wait_finished(2));
    events.stop.set();
    ASSERT_EQ(loop.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(loop.get(), nullptr);
}

TEST(ServiceLoop, PendingStopWinsOverPendingReload) {
    kernel_daemon::service_events events;  // reload starts signalled
    events.stop.set();
    held_app app;
    app.release_all();
    EXPECT_EQ(kernel_daemon::serve(events, app), nullptr);
    EXPECT_EQ(app.started(), 0);
}

TEST(ServiceLoop, StopDuringTheFirstCreationIsServedAfterIt) {
    kernel_daemon::service_events events;
    held_app app;
    auto loop = std::async(std::launch::async, [&] { return kernel_daemon::serve(events, app); });
    loop_guard guard{events, app};
    ASSERT_TRUE(app.wait_started(1));
    events.stop.set();
    events.reload.set();
    EXPECT_EQ(loop.wait_for(100ms), std::future_status::timeout);
    app.release_all();
    ASSERT_EQ(loop.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(loop.get(), nullptr);
    EXPECT_EQ(app.started(), 1);
}

TEST(ServiceLoop, FailedFirstCreationEndsTheLoopWithItsFailure) {
    kernel_daemon::service_events events;
    held_app app;
    app.fail_on_ = 1;
    app.release_all();
    auto failure = kernel_daemon::serve(events, app);
    ASSERT_NE(failure, nullptr);
    try {
        std::rethrow_exception(failure);
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "reload failed on purpose");
    }
}

TEST(ServiceLoop, LaterFailureKeepsServing) {
    kernel_daemon::service_events events;
    held_app app;
    app.fail_on_ = 2;
    app.release_all();
    auto loop = std::async(std::launch::async, [&] { return kernel_daemon::serve(events, app); });
    loop_guard guard{events, app};
    ASSERT_TRUE(app.wait_finished(1));
    ASSERT_TRUE(wait_reset(events));
    events.reload.set();
    ASSERT_TRUE(app.wait_finished(2));  // this one throws
    ASSERT_TRUE(wait_reset(events));  // past the reset that follows it
    events.reload.set();
    ASSERT_TRUE(app.wait_finished(3));
    events.stop.set();
    ASSERT_EQ(loop.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(loop.get(), nullptr);
}

}  // namespace
