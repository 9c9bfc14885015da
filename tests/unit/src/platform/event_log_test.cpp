#include <string>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/event_log.hpp"

namespace {

// A datagram socket of the test's own standing in for the system log.
class SyslogSocket : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = "/tmp/ostrany-syslog-" + std::to_string(::getpid());
        ::unlink(path_.c_str());
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd_, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
        ASSERT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        timeval tv{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    void TearDown() override {
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    std::string receive() {
        char buf[4096];
        const auto n = ::recv(fd_, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    }
    std::string path_;
    int fd_ = -1;
};

TEST_F(SyslogSocket, EntryCarriesFacilitySeverityIdentityAndEventId) {
    platform::event_log::source source("ostranyd", path_);
    struct row {
        platform::event_log::event_type type;
        const char* pri;
    };
    for (const row& r : {row{platform::event_log::event_type::error, "<27>"},
                         row{platform::event_log::event_type::warning, "<28>"},
                         row{platform::event_log::event_type::information, "<30>"}}) {
        ASSERT_TRUE(source.report(r.type, 0, 1, {"main - fatal", "text"}));
        const std::string entry = receive();
        EXPECT_EQ(entry.rfind(r.pri, 0), 0u) << entry;
        EXPECT_NE(entry.find(" ostranyd[" + std::to_string(::getpid()) + "]: event 1 (category 0): main - fatal text"),
                  std::string::npos)
            << entry;
    }
}

TEST_F(SyslogSocket, PathComesFromTheEnvironment) {
    ::setenv("OSTRANY_SYSLOG_SOCKET", path_.c_str(), 1);
    EXPECT_EQ(platform::event_log::default_socket_path(), path_);
    ::unsetenv("OSTRANY_SYSLOG_SOCKET");
    EXPECT_EQ(platform::event_log::default_socket_path(), "/dev/log");
}

TEST(Syslog, NoLogListeningIsReportedNotThrown) {
    platform::event_log::source source("ostranyd", "/tmp/ostrany-no-such-socket");
    EXPECT_FALSE(source.report(platform::event_log::event_type::error, 0, 1, {"x"}));
}

}  // namespace
