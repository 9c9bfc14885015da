#pragma once
// Process limits a server sets for itself at start, and what its listeners do when they run out.
#include <atomic>
#include <mutex>

namespace platform {

// Raises the soft limit of open descriptors to the hard limit, so that a server's connection cap, not
// the inherited default of 1 024, decides when it stops accepting. Answers the soft limit now in force
// (0 when it cannot be read).
unsigned long raise_descriptor_limit() noexcept;

// One descriptor a listener keeps in reserve. Out of descriptors, an accept fails and the caller would
// sit in the backlog until its own time-out; with the reserve freed for a moment the listener takes
// that caller and closes it at once, so it is refused promptly. It also tells the listener when such
// a stretch begins and ends, so the log says so once, not at every failed accept. Safe to use from
// any thread; one per listener.
class descriptor_reserve {
public:
    descriptor_reserve() noexcept;  // opens /dev/null
    ~descriptor_reserve();
    descriptor_reserve(const descriptor_reserve&) = delete;
    descriptor_reserve& operator=(const descriptor_reserve&) = delete;

    // Accept errors that mean the process or the system is out of descriptors (EMFILE, ENFILE).
    static bool out_of_descriptors(int error) noexcept;

    struct outcome {
        bool refused = false;  // a waiting caller was taken and closed: accept again at once
        bool began = false;    // the first failed accept since the listener last accepted: log it
    };
    // After an accept of `listen_fd` failed with `error`. Out of descriptors, frees the reserve,
    // accepts one waiting connection and closes it, then takes the reserve back. Other errors only
    // count towards the episode.
    outcome failed(int listen_fd, int error) noexcept;
    // After an accept succeeded: when it ends a run of failures, answers how many callers were refused
    // during it (0 or more), else -1.
    long accepted() noexcept;

private:
    std::mutex mutex_;
    int fd_ = -1;
    std::atomic<bool> failing_{false};
    long refused_ = 0;
};

}  // namespace platform
