#pragma once
// At most one log line per interval for a fault that can repeat on every request (a service that is
// down fails every lookup): the first line tells, the next one after the interval says how many
// were held back in between.
#include <chrono>
#include <cstdint>
#include <mutex>

namespace utility::log {

class interval_limit {
public:
    explicit interval_limit(std::chrono::steady_clock::duration interval) : interval_(interval) {}
    interval_limit(const interval_limit&) = delete;
    interval_limit& operator=(const interval_limit&) = delete;

    // Whether a line may be written now; when it may, `suppressed` is the number held back before it.
    bool admit(std::uint64_t& suppressed, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) {
        std::lock_guard lock(mutex_);
        if (started_ && now < next_) {
            ++held_;
            return false;
        }
        started_ = true;
        next_ = now + interval_;
        suppressed = held_;
        held_ = 0;
        return true;
    }

private:
    const std::chrono::steady_clock::duration interval_;
    std::mutex mutex_;
    bool started_ = false;
    std::chrono::steady_clock::time_point next_{};
    std::uint64_t held_ = 0;
};

}  // namespace utility::log
