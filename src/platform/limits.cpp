#include "platform/limits.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

unsigned long raise_descriptor_limit() noexcept {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return 0;
    if (r.rlim_cur < r.rlim_max) {
        const rlim_t was = r.rlim_cur;
        r.rlim_cur = r.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &r) != 0) r.rlim_cur = was;
    }
    return static_cast<unsigned long>(r.rlim_cur);
}

namespace {

int open_reserve() noexcept { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

}  // namespace

descriptor_reserve::descriptor_reserve() noexcept : fd_(open_reserve()) {}

descriptor_reserve::~descriptor_reserve() {
    if (fd_ >= 0) ::close(fd_);
}

bool descriptor_reserve::out_of_descriptors(int error) noexcept { return error == EMFILE || error == ENFILE; }

descriptor_reserve::outcome descriptor_reserve::failed(int listen_fd, int error) noexcept {
    outcome out;
    std::lock_guard lock(mutex_);
    out.began = !failing_.exchange(true);
    if (!out_of_descriptors(error)) return out;
    if (fd_ < 0) fd_ = open_reserve();  // another thread took the one freed last time
    if (fd_ < 0) return out;
    // A listener whose socket blocks must not wait here for a caller that another thread took.
    pollfd p{listen_fd, POLLIN, 0};
    if (::poll(&p, 1, 0) == 1 && (p.revents & POLLIN)) {
        ::close(fd_);
        fd_ = -1;
        const int caller = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (caller >= 0) {
            ::close(caller);
            ++refused_;
            out.refused = true;
        }
        fd_ = open_reserve();
    }
    return out;
}

long descriptor_reserve::accepted() noexcept {
    if (!failing_.load(std::memory_order_relaxed)) return -1;
    std::lock_guard lock(mutex_);
    if (!failing_.exchange(false)) return -1;
    if (fd_ < 0) fd_ = open_reserve();
    const long n = refused_;
    refused_ = 0;
    return n;
}

}  // namespace platform
