#pragma once
#include <cstdint>
#include <memory>

namespace network {

struct resolver_settings {
    bool enabled = true;
    std::int64_t ttl = 300;  // seconds
};

// The DNS cache of origin addresses.
class resolver {
public:
    virtual ~resolver() = default;
};

struct resolver_factory {
    static std::shared_ptr<resolver> instance(const resolver_settings& settings);
};

}  // namespace network
