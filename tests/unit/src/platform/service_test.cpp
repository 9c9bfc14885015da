#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/service.hpp"

using namespace std::chrono_literals;

namespace {

// What the handler received, and a way to wait for it.
struct received {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::uint32_t> codes;

    void add(std::uint32_t code) {
        std::lock_guard lock(mutex);
        codes.push_back(code);
        changed.notify_all();
    }
    bool wait_for_code(std::uint32_t code, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] {
            return std::find(codes.begin(), codes.end(), code) != codes.end();
        });
    }
};

received* current = nullptr;

std::uint32_t record(std::uint32_t control, std::uint32_t, void*, void*) {
    current->add(control);
    return 0;
}

class Dispatcher : public ::testing::Test {
protected:
    // Every thread of the test process inherits the mask, as in the daemon.
    void SetUp() override {
        platform::service::block_signals();
        current = &got_;
    }
    void TearDown() override { current = nullptr; }
    received got_;
};

TEST_F(Dispatcher, StopSentBeforeTheHandlerIsRegisteredIsServed) {
    bool stopped = false;
    platform::service::table_entry entry{"test", [&](int, char**) {
        // The stop arrives while the service main is still starting.
        ::kill(::getpid(), SIGTERM);
        std::this_thread::sleep_for(50ms);
        platform::service::register_control_handler("test", record, nullptr);
        stopped = got_.wait_for_code(platform::service::control_stop, 5s);
    }};
    int error = -1;
    ASSERT_TRUE(platform::service::start_dispatcher(entry, error));
    EXPECT_EQ(error, 0);
    EXPECT_TRUE(stopped);
}

TEST_F(Dispatcher, SignalsPendingBeforeTheDispatcherStartsAreServed) {
    ::kill(::getpid(), SIGHUP);
    ::kill(::getpid(), SIGTERM);
    bool stopped = false;
    platform::service::table_entry entry{"test", [&](int, char**) {
        platform::service::register_control_handler("test", record, nullptr);
        stopped = got_.wait_for_code(platform::service::control_stop, 5s);
    }};
    int error = -1;
    ASSERT_TRUE(platform::service::start_dispatcher(entry, error));
    EXPECT_TRUE(stopped);
    EXPECT_TRUE(got_.wait_for_code(platform::service::control_reload, 0ms));
}

TEST_F(Dispatcher, OutsideUserSignalsChangeNothing) {
    bool stopped = false;
    bool early_stop = false;
    platform::service::table_entry entry{"test", [&](int, char**) {
        platform::service::register_control_handler("test", record, nullptr);
        ::kill(::getpid(), SIGUSR2);
        ::kill(::getpid(), SIGUSR1);
        early_stop = got_.wait_for_code(platform::service::control_stop, 200ms);
        // The dispatcher still runs: a stop sent now reaches the handler.
        ::kill(::getpid(), SIGTERM);
        stopped = got_.wait_for_code(platform::service::control_stop, 5s);
    }};
    int error = -1;
    ASSERT_TRUE(platform::service::start_dispatcher(entry, error));
    EXPECT_FALSE(early_stop);
    EXPECT_TRUE(stopped);
}

TEST_F(Dispatcher, ReturnsWhenTheServiceMainReturnsWithoutRegistering) {
    platform::service::table_entry entry{"test", [](int, char**) {}};
    int error = -1;
    EXPECT_TRUE(platform::service::start_dispatcher(entry, error));
}

TEST_F(Dispatcher, ConsoleWaitTakesAStopSentBeforeIt) {
    ::kill(::getpid(), SIGINT);
    const auto sig = platform::service::wait_signal(1000ms);
    ASSERT_TRUE(sig.has_value());
    EXPECT_EQ(*sig, SIGINT);
    EXPECT_FALSE(platform::service::wait_signal(10ms).has_value());
}

}  // namespace
