// A listener out of descriptors, made so for real by lowering this process's own limit.
#include "platform/limits.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

namespace {

int listener(sockaddr_in& at) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    at = sockaddr_in{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) != 0)
        return -1;
    return fd;
}

// Whether the caller's connection was closed by the other end (read at most 5 s).
bool let_go(int fd) {
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char c;
    const ssize_t n = ::recv(fd, &c, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

std::size_t open_now() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// Every descriptor below a lowered soft limit taken; given back and the limit restored on leaving.
class exhausted {
public:
    exhausted() {
        ::getrlimit(RLIMIT_NOFILE, &was_);
        rlimit low = was_;
        low.rlim_cur = std::min<rlim_t>(was_.rlim_cur, open_now() + 32);
        ok_ = ::setrlimit(RLIMIT_NOFILE, &low) == 0;
        for (int fd; ok_ && (fd = ::dup(0)) >= 0;) taken_.push_back(fd);
    }
    ~exhausted() {
        for (const int fd : taken_) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &was_);
    }
    bool ok() const { return ok_ && !taken_.empty(); }

private:
    rlimit was_{};
    bool ok_ = false;
    std::vector<int> taken_;
};

TEST(DescriptorReserve, OutOfDescriptorsAWaitingCallerIsRefusedAndTheEpisodeCounted) {
    sockaddr_in at{};
    const int l = listener(at);
    ASSERT_GE(l, 0);
    platform::descriptor_reserve reserve;
    EXPECT_EQ(reserve.accepted(), -1);
    std::vector<int> callers;
    for (int i = 0; i < 3; ++i) callers.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    {
        exhausted full;
        ASSERT_TRUE(full.ok());
        for (int i = 0; i < 2; ++i) {
            ASSERT_EQ(::connect(callers[i], reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
            ASSERT_LT(::accept4(l, nullptr, nullptr, SOCK_CLOEXEC), 0);
            ASSERT_EQ(errno, EMFILE);
            const auto out = reserve.failed(l, errno);
            EXPECT_TRUE(out.refused) << i;
            EXPECT_EQ(out.began, i == 0);
            EXPECT_TRUE(let_go(callers[i])) << i;
        }
        // Nobody waiting: nothing to refuse, and the listener is not held up.
        const auto out = reserve.failed(l, EMFILE);
        EXPECT_FALSE(out.refused);
        EXPECT_FALSE(out.began);
        // Other failures only count towards the episode.
        EXPECT_FALSE(reserve.failed(l, ENOMEM).refused);
    }
    ASSERT_EQ(::connect(callers[2], reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    const int taken = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(taken, 0);
    EXPECT_EQ(reserve.accepted(), 2);
    EXPECT_EQ(reserve.accepted(), -1);
    EXPECT_TRUE(reserve.failed(l, ENOMEM).began) << "a new episode";
    ::close(taken);
    for (const int fd : callers) ::close(fd);
    ::close(l);
}

}  // namespace
