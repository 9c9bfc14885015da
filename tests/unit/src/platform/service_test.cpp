#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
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

TEST(ServiceStatus, ReportsReachTheSupervisorsNotifySocket) {
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("ostrany-notify-" + std::to_string(::getpid()))).string();
    ::unlink(path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setenv("NOTIFY_SOCKET", path.c_str(), 1);

    namespace svc = platform::service;
    struct row {
        std::uint32_t state, check_point, wait_hint;
        std::string message;
    } rows[] = {
        {svc::state_start_pending, 7, 3000, "STATUS=starting, checkpoint 7\nEXTEND_TIMEOUT_USEC=3000000"},
        {svc::state_running, 0, 0, "READY=1"},
        {svc::state_stop_pending, 0, 3000, "STOPPING=1"},
        {svc::state_stopped, 0, 0, "STOPPING=1"},
    };
    for (const auto& r : rows) {
        svc::status st;
        st.current_state = r.state;
        st.check_point = r.check_point;
        st.wait_hint = r.wait_hint;
        EXPECT_TRUE(svc::set_status(1, st));
        char buf[256];
        const auto got = ::recv(fd, buf, sizeof buf, 0);
        ASSERT_GT(got, 0) << r.state;
        EXPECT_EQ(std::string(buf, static_cast<std::size_t>(got)), r.message);
    }
    // Without a handle nothing is reported.
    EXPECT_FALSE(svc::set_status(0, svc::status{}));
    ::unsetenv("NOTIFY_SOCKET");
    ::close(fd);
    ::unlink(path.c_str());
}

// Counts the steps the loop runs and holds reloads open until the test lets them end.
struct held_steps {
    std::mutex mutex;
    std::condition_variable changed;
    int reloads_begun = 0, reloads_released = 0, stops = 0;
    bool fail_first_reload = false;

    platform::service::steps steps() {
        return {nullptr,
                [this] {
                    std::unique_lock lock(mutex);
                    const int n = ++reloads_begun;
                    changed.notify_all();
                    changed.wait(lock, [&] { return reloads_released >= n; });
                    if (fail_first_reload && n == 1) throw std::runtime_error("bad settings");
                },
                [this] {
                    std::lock_guard lock(mutex);
                    ++stops;
                }};
    }
    // False (and the loop told to end, so the test fails instead of hanging) when it does not come.
    bool wait_begun(int n) {
        std::unique_lock lock(mutex);
        if (changed.wait_for(lock, 5s, [&] { return reloads_begun >= n; })) return true;
        reloads_released = 1000;
        changed.notify_all();
        ::kill(::getpid(), SIGTERM);
        return false;
    }
    void release(int n) {
        std::lock_guard lock(mutex);
        reloads_released = n;
        changed.notify_all();
    }
};

class Loop : public ::testing::Test {
protected:
    void SetUp() override { platform::service::block_signals(); }
};

TEST_F(Loop, HangUpsDuringAReloadCauseOneMoreReload) {
    held_steps held;
    std::thread sender([&] {
        ::kill(::getpid(), SIGHUP);
        if (!held.wait_begun(1)) return;
        // Two while the first runs: they are one request, served after it.
        ::kill(::getpid(), SIGHUP);
        ::kill(::getpid(), SIGHUP);
        held.release(1);
        if (!held.wait_begun(2)) return;
        held.release(2);
        ::kill(::getpid(), SIGTERM);
    });
    const auto failure = platform::service::run("test", held.steps());
    sender.join();
    EXPECT_EQ(failure, nullptr);
    EXPECT_EQ(held.reloads_begun, 2);
    EXPECT_EQ(held.stops, 1);
}

TEST_F(Loop, AFailedReloadKeepsTheServiceRunning) {
    held_steps held;
    held.fail_first_reload = true;
    held.release(100);
    std::thread sender([&] {
        ::kill(::getpid(), SIGHUP);
        if (!held.wait_begun(1)) return;
        ::kill(::getpid(), SIGHUP);
        if (!held.wait_begun(2)) return;
        ::kill(::getpid(), SIGTERM);
    });
    EXPECT_EQ(platform::service::run("test", held.steps()), nullptr);
    sender.join();
    EXPECT_EQ(held.stops, 1);
}

TEST_F(Loop, AStopSentDuringTheStartIsServedAfterIt) {
    held_steps held;
    auto steps = held.steps();
    bool started = false;
    steps.start = [&] {
        ::kill(::getpid(), SIGTERM);
        started = true;
    };
    EXPECT_EQ(platform::service::run("test", steps), nullptr);
    EXPECT_TRUE(started);
    EXPECT_EQ(held.stops, 1);
    EXPECT_EQ(held.reloads_begun, 0);
}

TEST_F(Loop, AFailedStartReportsStoppingAndIsHandedBack) {
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("ostrany-loop-" + std::to_string(::getpid()))).string();
    ::unlink(path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ::setenv("NOTIFY_SOCKET", path.c_str(), 1);

    held_steps held;
    auto steps = held.steps();
    steps.start = [] { throw std::runtime_error("cannot listen"); };
    const auto failure = platform::service::run("test", steps);
    ::unsetenv("NOTIFY_SOCKET");
    ASSERT_NE(failure, nullptr);
    try {
        std::rethrow_exception(failure);
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "cannot listen");
    }
    EXPECT_EQ(held.stops, 0);
    char buf[256];
    const auto got = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    ASSERT_GT(got, 0);
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(got)), "STOPPING=1");
    EXPECT_LT(::recv(fd, buf, sizeof buf, MSG_DONTWAIT), 0) << "more than the one report";
    ::close(fd);
    ::unlink(path.c_str());
}

}  // namespace
