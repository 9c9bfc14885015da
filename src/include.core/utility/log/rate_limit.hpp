#pragma once
// A limit on how often one log line may be written. Lines that a client can cause (a failed sign-in,
// a broken handshake) would otherwise let one client fill the daemon log and keep the I/O threads
// busy writing it; each such line gets a limit of its own, and the next line let through says how
// many were held back. A fault that repeats on every request (a service that is down) takes one line
// per longer window.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace utility::log {

class rate_limit {
public:
    using clock = std::function<std::chrono::steady_clock::time_point()>;

    static constexpr std::uint32_t default_per_second = 10;

    explicit rate_limit(std::uint32_t per_second = default_per_second, clock now = {})
        : rate_limit(per_second, std::chrono::seconds(1), std::move(now)) {}
    rate_limit(std::uint32_t per_window, std::chrono::steady_clock::duration window, clock now = {})
        : per_window_(per_window), window_length_(window), now_(std::move(now)) {}
    rate_limit(const rate_limit&) = delete;
    rate_limit& operator=(const rate_limit&) = delete;

    // Whether a line may be written now: at most `per_window` within each window. When it may,
    // `suppressed` is the number of lines held back since the last one let through.
    bool admit(std::uint64_t& suppressed) {
        const auto now = now_ ? now_() : std::chrono::steady_clock::now();
        std::lock_guard lock(mutex_);
        if (!started_ || now - window_ >= window_length_) {
            started_ = true;
            window_ = now;
            passed_ = 0;
        }
        if (passed_ >= per_window_) {
            ++held_;
            return false;
        }
        ++passed_;
        suppressed = held_;
        held_ = 0;
        return true;
    }

private:
    const std::uint32_t per_window_;
    const std::chrono::steady_clock::duration window_length_;
    const clock now_;
    std::mutex mutex_;
    bool started_ = false;
    std::chrono::steady_clock::time_point window_{};
    std::uint32_t passed_ = 0;
    std::uint64_t held_ = 0;
};

// What a line let through adds about the lines held back before it: "" when none were.
inline std::string suppressed_note(std::uint64_t suppressed) {
    if (suppressed == 0) return {};
    return " (suppressed " + std::to_string(suppressed) + " similar lines)";
}

}  // namespace utility::log
