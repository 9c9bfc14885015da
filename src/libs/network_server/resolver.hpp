#pragma once
// The DNS cache of origin addresses, and the time-limited keyed cache it is built on.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

namespace network {

struct resolver_settings {
    bool enabled = true;
    std::uint32_t ttl = 300;  // seconds
};

// The time source of the caches, in whole seconds: the steady clock unless a test passes its own.
using cache_clock = std::function<std::int64_t()>;
std::int64_t steady_seconds();

// A time-limited cache from key text to a value. An entry is served while its expiry (store time + ttl)
// is not earlier than now; expired entries are removed only by a purge, which runs inside a store at most
// once per purge interval. At most `capacity` entries are kept: beyond that the least recently used goes.
// Not synchronised: its owner holds a lock.
template <typename Value>
class timed_cache {
public:
    static constexpr std::int64_t purge_interval = 600;

    timed_cache(bool enabled, std::int64_t ttl, std::size_t capacity, cache_clock clock)
        : enabled_(enabled), ttl_(ttl), capacity_(capacity < 1 ? 1 : capacity), clock_(std::move(clock)),
          next_purge_(clock_() + purge_interval) {}

    bool enabled() const { return enabled_; }
    std::size_t size() const { return entries_.size(); }

    // Copies the value of a live entry into `out`.
    bool lookup(std::string_view key, Value& out) {
        if (!enabled_) return false;
        auto it = entries_.find(key);
        if (it == entries_.end() || it->second.expiry < clock_()) return false;
        recency_.splice(recency_.begin(), recency_, it->second.place);
        out = it->second.value;
        return true;
    }

    void store(std::string key, Value value) {
        if (!enabled_) return;
        const std::int64_t now = clock_();
        auto it = entries_.find(key);
        if (it == entries_.end()) {
            it = entries_.emplace(std::move(key), entry{}).first;
            recency_.push_front(it);
            it->second.place = recency_.begin();
        } else {
            recency_.splice(recency_.begin(), recency_, it->second.place);
        }
        it->second.expiry = now + ttl_;
        it->second.value = std::move(value);
        while (entries_.size() > capacity_) {
            auto last = recency_.back();
            recency_.pop_back();
            entries_.erase(last);
        }
        const std::int64_t again = clock_();
        if (again >= next_purge_) {
            for (auto e = entries_.begin(); e != entries_.end();) {
                if (e->second.expiry < again) {
                    recency_.erase(e->second.place);
                    e = entries_.erase(e);
                } else {
                    ++e;
                }
            }
            next_purge_ = again + purge_interval;
        }
    }

private:
    struct entry;
    using map = std::map<std::string, entry, std::less<>>;
    struct entry {
        std::int64_t expiry = 0;
        Value value{};
        typename std::list<typename map::iterator>::iterator place;
    };

    bool enabled_;
    std::int64_t ttl_;
    std::size_t capacity_;
    cache_clock clock_;
    std::int64_t next_purge_;
    map entries_;
    std::list<typename map::iterator> recency_;  // most recently used first
};

// The DNS cache proper: endpoints in the order the resolver returned them, under "host:port".
class cacher : public timed_cache<std::vector<boost::asio::ip::tcp::endpoint>> {
public:
    static constexpr std::size_t capacity = 20000;

    cacher(bool enabled, std::int64_t ttl, cache_clock clock)
        : timed_cache(enabled, ttl, capacity, std::move(clock)) {}

    // Host and port exactly as given: no case folding, no trimming.
    static std::string make_key(std::string_view host, std::string_view port) {
        std::string key;
        key.reserve(host.size() + 1 + port.size());
        key.append(host).append(1, ':').append(port);
        return key;
    }
};

class resolver {
public:
    using endpoints = std::vector<boost::asio::ip::tcp::endpoint>;

    // The cached endpoints of host and port, or none.
    virtual endpoints lookup(const std::string& host, const std::string& port) = 0;
    // Remembers the endpoints of a successful resolution; an empty list is ignored.
    virtual void store(const std::string& host, const std::string& port, const endpoints& list) = 0;
    virtual ~resolver() = default;
};

struct resolver_factory {
    static std::shared_ptr<resolver> instance(const resolver_settings& settings);
    static std::shared_ptr<resolver> instance(const resolver_settings& settings, cache_clock clock);
};

}  // namespace network
