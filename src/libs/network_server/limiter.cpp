#include "libs/network_server/limiter.hpp"

namespace network {

namespace {

// Provisional: keep the settings; admission and shaping come with the limits work.
class limiter1 final : public limiter {
public:
    explicit limiter1(limiter_settings s) : settings_(s) {}

private:
    limiter_settings settings_;
};

class throttler1 final : public throttler {
public:
    explicit throttler1(throttler_settings s) : settings_(s) {}

private:
    throttler_settings settings_;
};

}  // namespace

std::shared_ptr<limiter> limiter_factory::instance(const limiter_settings& settings) {
    return std::make_shared<limiter1>(settings);
}

std::shared_ptr<throttler> throttler_factory::instance(const throttler_settings& settings) {
    return std::make_shared<throttler1>(settings);
}

}  // namespace network
