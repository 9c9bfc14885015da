#pragma once
#include <cstdint>
#include <memory>

namespace network {

struct limiter_settings {
    bool enable_limits = false;
    std::int64_t total_connections_max = 50000;
    std::int64_t single_connections_max = 5000;
    std::int64_t single_connections_per_sec = 100;
};

struct throttler_settings {
    bool enable_limits = false;
    std::int64_t single_bandwidth_per_sec = 1048576;
    std::int64_t single_bandwidth_cap_after = 4194304;
};

// Connection admission per client address.
class limiter {
public:
    virtual ~limiter() = default;
};

// Bandwidth shaping of writes towards a client address.
class throttler {
public:
    virtual ~throttler() = default;
};

struct limiter_factory {
    static std::shared_ptr<limiter> instance(const limiter_settings& settings);
};

struct throttler_factory {
    static std::shared_ptr<throttler> instance(const throttler_settings& settings);
};

}  // namespace network
