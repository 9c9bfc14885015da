#include "libs/network_server/limiter.hpp"

#include <atomic>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>

#include <spdlog/spdlog.h>

#include "platform/perf.hpp"

namespace network {

namespace limits {

namespace {

using std::chrono::steady_clock;
constexpr std::uint64_t one_token = 1'000'000'000;  // billionths, so that a nanosecond at rate r adds r

std::uint64_t clamp64(unsigned __int128 v) {
    return v > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                         : static_cast<std::uint64_t>(v);
}

}  // namespace

namespace token_bucket {

limiter::limiter(std::uint64_t size, std::uint64_t rate, steady_clock::time_point now)
    : size_(size), rate_(rate), tokens_(static_cast<u128>(size) * one_token), last_refill_(now) {}

std::uint64_t limiter::acquire(steady_clock::time_point now) {
    if (size_ < 1)
        throw std::runtime_error("limiter1::aquire_tokens - cannot acquire more tokens than fits into the bucket");
    const u128 full = static_cast<u128>(size_) * one_token;
    if (now > last_refill_) {
        if (tokens_ < full) {
            const auto elapsed_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_refill_).count();
            // A full bucket refills within two periods; longer gaps add nothing more.
            const u128 capped_ns = std::min<u128>(static_cast<u128>(elapsed_ns), u128{2} * period_ms * 1'000'000);
            const u128 added = capped_ns * rate_;
            tokens_ = (full - tokens_ <= added) ? full : tokens_ + added;
        }
        last_refill_ = now;
    }
    if (tokens_ >= one_token) {
        tokens_ -= one_token;
        return 0;
    }
    // Milliseconds until a whole token is there, rounded up.
    const u128 missing = one_token - tokens_;
    const u128 ns = (missing + rate_ - 1) / rate_;
    const std::uint64_t ms = clamp64((ns + 999'999) / 1'000'000);
    return ms == 0 ? 1 : ms;
}

}  // namespace token_bucket

std::unique_ptr<token_bucket::limiter> token_limiter_factory::construct(std::uint64_t max_bucket_size,
                                                                        std::uint64_t replenish_tokens,
                                                                        steady_clock::time_point now) {
    if (max_bucket_size == 0) throw std::runtime_error("token_limiter_factory::construct - max_bucket_size is zero");
    if (replenish_tokens == 0) throw std::runtime_error("token_limiter_factory::construct - replenish_tokens is zero");
    return std::make_unique<token_bucket::limiter>(max_bucket_size, replenish_tokens, now);
}

namespace bytes_per_second {

std::int64_t limiter::count(std::uint64_t n, steady_clock::time_point now, std::uint64_t& speed) {
    using u128 = unsigned __int128;
    bytes_ = clamp64(static_cast<u128>(bytes_) + n);
    const std::int64_t elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - start_).count();
    u128 delay = 0;
    if (elapsed > 0) {
        const u128 s = static_cast<u128>(bytes_) * 1000 / static_cast<std::uint64_t>(elapsed);
        speed = clamp64(s);
        if (maximum_ > 0 && s > maximum_) {
            // The target is whole seconds: the time the bytes take at the maximum, truncated.
            const u128 target = static_cast<u128>(bytes_ / maximum_) * 1000;
            if (target > static_cast<u128>(elapsed)) delay = target - static_cast<std::uint64_t>(elapsed);
        }
    } else {
        speed = bytes_;
        if (maximum_ > 0 && bytes_ > maximum_) delay = static_cast<u128>(bytes_ / maximum_) * 1000;
    }
    constexpr auto max_delay = static_cast<u128>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(delay > max_delay ? max_delay : delay);
}

}  // namespace bytes_per_second

}  // namespace limits

namespace {

using std::chrono::steady_clock;

// Entries whose address has no admitted connection are dropped after this idle time; by then a bucket
// is full again, so a dropped entry and a new one admit alike.
constexpr auto idle_eviction = std::chrono::minutes(10);
constexpr auto sweep_interval = std::chrono::minutes(1);

limits::clock or_steady(limits::clock clock) {
    if (clock) return clock;
    return [] { return steady_clock::now(); };
}

// The limiter reads the clock on every connection start; a tick-coarse reading costs a fraction of a
// precise one, and refills lose nothing to it since they go by the time elapsed.
limits::clock or_coarse_steady(limits::clock clock) {
    if (clock) return clock;
    return [] { return platform::perf::coarse_steady_now(); };
}

class limiter1 final : public limiter {
public:
    limiter1(const limiter_settings& s, limits::clock clock)
        : enabled_(s.enable_limits), settings_(s), clock_(std::move(clock)), next_sweep_(clock_() + sweep_interval) {}
    limiter1(const limiter1&) = delete;
    limiter1& operator=(const limiter1&) = delete;

    limits::acquire_result acquire(const std::string& address) override;
    void release(const std::string& address) override;

private:
    struct entry {
        std::uint64_t count = 0;
        steady_clock::time_point last_acquire;
        std::unique_ptr<limits::token_bucket::limiter> bucket;  // none when the rate is unlimited
    };

    void sweep(steady_clock::time_point now);

    std::mutex mutex_;
    std::atomic<bool> enabled_;
    const limiter_settings settings_;
    const limits::clock clock_;
    std::uint64_t total_ = 0;
    std::map<std::string, entry, std::less<>> clients_;
    steady_clock::time_point next_sweep_;
};

limits::acquire_result limiter1::acquire(const std::string& address) {
    if (!enabled_.load(std::memory_order_relaxed)) return {true, 0, 0, {}};
    const auto now = clock_();
    std::lock_guard lock(mutex_);
    if (now >= next_sweep_) sweep(now);
    auto it = clients_.find(address);
    if (total_ >= settings_.total_connections_max)
        return {false, it != clients_.end() ? it->second.count : 0, total_, limits::total_exceeded};
    if (it == clients_.end()) {
        entry e;
        const std::uint64_t rate = settings_.single_connections_per_sec;
        if (rate > 0) {
            const std::uint64_t size = rate > std::numeric_limits<std::uint64_t>::max() / 2
                                           ? std::numeric_limits<std::uint64_t>::max()
                                           : 2 * rate;
            e.bucket = limits::token_limiter_factory::construct(size, rate, now);
        }
        it = clients_.emplace(address, std::move(e)).first;
    }
    entry& e = it->second;
    e.last_acquire = now;
    if (e.count >= settings_.single_connections_max) return {false, e.count, total_, limits::single_exceeded};
    if (e.bucket && e.bucket->acquire(now) != 0) return {false, e.count, total_, limits::rate_exceeded};
    ++total_;
    ++e.count;
    return {true, e.count, total_, {}};
}

void limiter1::release(const std::string& address) {
    if (address.empty() || !enabled_.load(std::memory_order_relaxed)) return;
    std::lock_guard lock(mutex_);
    auto it = clients_.find(address);
    // Only an admitted connection gives its place back, so a stray release cannot free someone else's.
    if (it == clients_.end() || it->second.count == 0) return;
    --it->second.count;
    if (total_ > 0) --total_;
}

void limiter1::sweep(steady_clock::time_point now) {
    next_sweep_ = now + sweep_interval;
    std::erase_if(clients_, [&](const auto& kv) {
        return kv.second.count == 0 && now - kv.second.last_acquire >= idle_eviction;
    });
}

class throttler1 final : public throttler {
public:
    throttler1(const throttler_settings& s, limits::clock clock)
        : enabled_(s.enable_limits), settings_(s), clock_(std::move(clock)), next_sweep_(clock_() + sweep_interval) {}
    throttler1(const throttler1&) = delete;
    throttler1& operator=(const throttler1&) = delete;

    throttle_result delay_for(const std::string& address, std::uint64_t bytes) override;
    std::size_t addresses() override;

private:
    struct entry {
        std::unique_ptr<limits::bytes_per_second::limiter> average;
        steady_clock::time_point last_write;
    };

    void sweep(steady_clock::time_point now);

    std::mutex mutex_;
    std::atomic<bool> enabled_;
    const throttler_settings settings_;
    const limits::clock clock_;
    std::map<std::string, entry, std::less<>> clients_;
    steady_clock::time_point next_sweep_;
};

throttle_result throttler1::delay_for(const std::string& address, std::uint64_t bytes) {
    // A bandwidth of 0 is no limit: nothing to divide by.
    if (!enabled_.load(std::memory_order_relaxed) || settings_.single_bandwidth_per_sec == 0) return {};
    const auto now = clock_();
    std::uint64_t speed = 0;
    std::uint64_t maximum = 0;
    std::int64_t delay = 0;
    {
        std::lock_guard lock(mutex_);
        if (now >= next_sweep_) sweep(now);
        auto it = clients_.find(address);
        if (it == clients_.end())
            it = clients_
                     .emplace(address, entry{std::make_unique<limits::bytes_per_second::limiter>(
                                                 settings_.single_bandwidth_per_sec, now),
                                             now})
                     .first;
        it->second.last_write = now;
        delay = it->second.average->count(bytes, now, speed);
        maximum = it->second.average->maximum();
    }
    if (delay == 0) return {};
    return {true, delay,
            "current speed " + std::to_string(speed) + " bytes/sec is higher that max allowable speed of " +
                std::to_string(maximum) + " bytes/sec, write is delayed for " + std::to_string(delay) + " milliseconds"};
}

std::size_t throttler1::addresses() {
    std::lock_guard lock(mutex_);
    return clients_.size();
}

// An address not written to for the idle time loses its average: it starts again on its next write,
// as a new address would, so a passing crowd of addresses leaves nothing behind.
void throttler1::sweep(steady_clock::time_point now) {
    next_sweep_ = now + sweep_interval;
    std::erase_if(clients_, [&](const auto& kv) { return now - kv.second.last_write >= idle_eviction; });
}

}  // namespace

std::shared_ptr<limiter> limiter_factory::instance(const limiter_settings& settings) {
    return instance(settings, {});
}

std::shared_ptr<limiter> limiter_factory::instance(const limiter_settings& settings, limits::clock clock) {
    if (settings.enable_limits && settings.single_connections_per_sec == 0)
        spdlog::warn("limiter - single_connections_per_sec is 0, new connections per client address are not rate-limited");
    return std::make_shared<limiter1>(settings, or_coarse_steady(std::move(clock)));
}

std::shared_ptr<throttler> throttler_factory::instance(const throttler_settings& settings) {
    return instance(settings, {});
}

std::shared_ptr<throttler> throttler_factory::instance(const throttler_settings& settings, limits::clock clock) {
    if (settings.enable_limits && settings.single_bandwidth_per_sec == 0)
        spdlog::warn("throttler - single_bandwidth_per_sec is 0, bandwidth towards client addresses is not limited");
    return std::make_shared<throttler1>(settings, or_steady(std::move(clock)));
}

}  // namespace network
