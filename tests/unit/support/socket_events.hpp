#pragma once
// Waits for what a test orders its steps by (bytes in a socket, a peer's end, a condition), each with a
// deadline, in place of sleeps that only guess how long the other side takes.
#include <poll.h>
#include <sys/ioctl.h>

#include <chrono>
#include <cstddef>
#include <thread>

namespace ostrany::test {

// Polls cond until it holds (true) or the limit passes (false).
template <typename Condition>
bool wait_until(Condition cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// True once the socket holds at least n unread bytes.
inline bool wait_until_queued(int fd, std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return wait_until(
        [&] {
            int queued = 0;
            return ::ioctl(fd, FIONREAD, &queued) == 0 && static_cast<std::size_t>(queued) >= n;
        },
        limit);
}

// True once the peer's end (a close or a reset) has reached the socket; nothing is read.
inline bool wait_until_peer_ended(int fd, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace ostrany::test
