#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <condition_variable>
#include <csignal>
#include <mutex>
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

}  // namespace
