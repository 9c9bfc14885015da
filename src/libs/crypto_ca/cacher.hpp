#pragma once
// The time-limited keyed cache of the certification authority: entries expire by wall-clock seconds,
// expired ones are swept at most once per purge interval (on a store), and the least recently used
// entry goes when the cache is full.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <list>
#include <map>
#include <optional>
#include <string>

namespace crypto {

// Each cache holds at most this many entries (a site certificate with its key is about 2 KiB).
inline constexpr std::size_t cache_capacity = 10000;

template <typename Value>
class cacher {
public:
    static constexpr std::uint64_t purge_interval = 600;

    cacher(bool enabled, std::uint64_t ttl, std::int64_t now, std::size_t capacity = cache_capacity)
        : enabled_(enabled), ttl_(ttl), next_purge_(add(now, purge_interval)), capacity_(capacity ? capacity : 1) {}

    bool enabled() const { return enabled_; }
    std::size_t size() const { return entries_.size(); }

    // A disabled cache, an unknown key and an entry whose expiry is earlier than `now` miss.
    // Expired entries stay until the next purge.
    std::optional<Value> lookup(const std::string& key, std::int64_t now) {
        if (!enabled_) return std::nullopt;
        auto it = entries_.find(key);
        if (it == entries_.end() || it->second.expiry < now) return std::nullopt;
        lru_.splice(lru_.begin(), lru_, it->second.recent);
        return it->second.value;
    }

    void store(const std::string& key, Value value, std::int64_t now) {
        if (!enabled_) return;
        const std::int64_t expiry = add(now, ttl_);
        auto it = entries_.find(key);
        if (it != entries_.end()) {
            it->second.expiry = expiry;
            it->second.value = std::move(value);
            lru_.splice(lru_.begin(), lru_, it->second.recent);
        } else {
            lru_.push_front(key);
            entries_.emplace(key, entry{expiry, std::move(value), lru_.begin()});
            if (entries_.size() > capacity_) {
                entries_.erase(lru_.back());
                lru_.pop_back();
            }
        }
        if (now >= next_purge_) {
            for (auto e = entries_.begin(); e != entries_.end();) {
                if (e->second.expiry < now) {
                    lru_.erase(e->second.recent);
                    e = entries_.erase(e);
                } else {
                    ++e;
                }
            }
            next_purge_ = add(now, purge_interval);
        }
    }

private:
    struct entry {
        std::int64_t expiry;
        Value value;
        std::list<std::string>::iterator recent;
    };

    // now + seconds without overflowing: a huge time to live means "until the cap or a restart".
    static std::int64_t add(std::int64_t now, std::uint64_t seconds) {
        constexpr auto max = std::numeric_limits<std::int64_t>::max();
        if (now >= 0 && seconds > static_cast<std::uint64_t>(max - now)) return max;
        if (now < 0 && seconds > static_cast<std::uint64_t>(max)) return max;
        return now + static_cast<std::int64_t>(seconds);
    }

    bool enabled_;
    std::uint64_t ttl_;
    std::int64_t next_purge_;
    std::size_t capacity_;
    std::map<std::string, entry> entries_;
    std::list<std::string> lru_;  // most recently used first
};

}  // namespace crypto
