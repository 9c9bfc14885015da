#include "libs/network_server/resolver.hpp"

#include <mutex>

#include "libs/perf/counters.hpp"

namespace network {

std::int64_t steady_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

namespace {

class resolver1 final : public resolver {
public:
    resolver1(const resolver_settings& s, cache_clock clock)
        : cache_(std::make_shared<cacher>(s.enabled, s.ttl, std::move(clock))) {}
    resolver1(const resolver1&) = delete;
    resolver1& operator=(const resolver1&) = delete;

    endpoints lookup(const std::string& host, const std::string& port) override {
        endpoints out;
        if (!cache_->enabled()) return out;
        const std::string key = cacher::make_key(host, port);
        std::lock_guard lock(mutex_);
        if (cache_->lookup(key, out))
            perf::dns::cache_hit();
        else
            perf::dns::cache_miss();
        return out;
    }

    void store(const std::string& host, const std::string& port, const endpoints& list) override {
        if (list.empty() || !cache_->enabled()) return;
        std::string key = cacher::make_key(host, port);
        endpoints copy = list;
        std::lock_guard lock(mutex_);
        cache_->store(std::move(key), std::move(copy));
        perf::dns::cache_size(static_cast<std::uint32_t>(cache_->size()));
    }

private:
    std::mutex mutex_;
    const std::shared_ptr<cacher> cache_;
};

}  // namespace

std::shared_ptr<resolver> resolver_factory::instance(const resolver_settings& settings) {
    return instance(settings, {});
}

std::shared_ptr<resolver> resolver_factory::instance(const resolver_settings& settings, cache_clock clock) {
    return std::make_shared<resolver1>(settings, clock ? std::move(clock) : cache_clock(&steady_seconds));
}

}  // namespace network
