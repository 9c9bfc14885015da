#pragma once
// The connection limiter (admission per client address) and the bandwidth throttler (write delays per
// client address). Both are shared by every I/O thread; each holds one mutex, taken only around its
// map and the arithmetic on one entry.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace network {

struct limiter_settings {
    bool enable_limits = false;
    std::uint64_t total_connections_max = 50000;
    std::uint64_t single_connections_max = 5000;
    std::uint64_t single_connections_per_sec = 100;  // 0: no rate limit
};

struct throttler_settings {
    bool enable_limits = false;
    std::uint64_t single_bandwidth_per_sec = 1048576;  // 0: no bandwidth limit
    std::uint64_t single_bandwidth_cap_after = 4194304;
};

struct throttle_result {
    bool delay_required = false;
    std::int64_t delay = 0;  // milliseconds
    std::string reason;
};

namespace limits {

// The time source of the limiter and the throttler: the steady clock (for the limiter a tick-coarse
// reading of it) unless a test passes its own.
using clock = std::function<std::chrono::steady_clock::time_point()>;

struct acquire_result {
    bool allowed = false;
    std::uint64_t client_connections = 0;
    std::uint64_t total_connections = 0;
    std::string reason;  // empty when allowed
};

inline constexpr const char* total_exceeded = "total connections to proxy exceeds limits";
inline constexpr const char* single_exceeded = "total connections to proxy from this single client IP exceeds limits";
inline constexpr const char* rate_exceeded =
    "rate of connections per second to proxy from this single client IP exceeds limits";

namespace token_bucket {

// Holds up to 2 x rate tokens and gains `rate` tokens per 1000 ms, in proportion to the time elapsed;
// fractions of a token are kept.
class limiter {
public:
    limiter(std::uint64_t size, std::uint64_t rate, std::chrono::steady_clock::time_point now);
    limiter(const limiter&) = delete;
    limiter& operator=(const limiter&) = delete;
    virtual ~limiter() = default;

    // Takes one token: 0 when one was there, else the milliseconds until the next one (at least 1).
    std::uint64_t acquire(std::chrono::steady_clock::time_point now);

    std::uint64_t size() const { return size_; }
    std::uint64_t rate() const { return rate_; }
    static constexpr std::uint64_t period_ms = 1000;

private:
    using u128 = unsigned __int128;  // token amounts in billionths of a token
    std::uint64_t size_;
    std::uint64_t rate_;
    u128 tokens_;
    std::chrono::steady_clock::time_point last_refill_;
};

}  // namespace token_bucket

struct token_limiter_factory {
    // Fails with "token_limiter_factory::construct - max_bucket_size is zero" or "... - replenish_tokens is zero".
    static std::unique_ptr<token_bucket::limiter> construct(std::uint64_t max_bucket_size, std::uint64_t replenish_tokens,
                                                            std::chrono::steady_clock::time_point now);
};

namespace bytes_per_second {

// Bytes counted towards one address since its entry was made, and the speed they may average.
class limiter {
public:
    limiter(std::uint64_t maximum, std::chrono::steady_clock::time_point start) : maximum_(maximum), start_(start) {}
    limiter(const limiter&) = delete;
    limiter& operator=(const limiter&) = delete;
    virtual ~limiter() = default;

    // Counts n more bytes at `now`; the delay in milliseconds that keeps the average at the maximum,
    // and the speed it saw.
    std::int64_t count(std::uint64_t n, std::chrono::steady_clock::time_point now, std::uint64_t& speed);

    std::uint64_t maximum() const { return maximum_; }

private:
    std::uint64_t bytes_ = 0;
    std::uint64_t maximum_;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace bytes_per_second

}  // namespace limits

class limiter {
public:
    virtual ~limiter() = default;
    // Admits one more connection from `address`, or says why not. A refusal changes no count.
    virtual limits::acquire_result acquire(const std::string& address) = 0;
    // Gives back one admission of `address`.
    virtual void release(const std::string& address) = 0;
};

class throttler {
public:
    virtual ~throttler() = default;
    // How long to wait before writing `bytes` more bytes towards `address`.
    virtual throttle_result delay_for(const std::string& address, std::uint64_t bytes) = 0;
    // The addresses it keeps an average for now.
    virtual std::size_t addresses() = 0;
};

struct limiter_factory {
    static std::shared_ptr<limiter> instance(const limiter_settings& settings);
    static std::shared_ptr<limiter> instance(const limiter_settings& settings, limits::clock clock);
};

struct throttler_factory {
    static std::shared_ptr<throttler> instance(const throttler_settings& settings);
    static std::shared_ptr<throttler> instance(const throttler_settings& settings, limits::clock clock);
};

}  // namespace network
