#pragma once
// The grant cache behind the bypass-token engine. Clients are spread over independently locked shards,
// so connections of different clients rarely wait for each other; the cache is bounded in all and per
// client, so presented tokens cannot grow it without limit.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "libs.core/br/gray/engine.hpp"

namespace gray {

class engine1 final : public engine {
public:
    static constexpr std::size_t max_grants = 100'000;
    // So that one client cannot evict everybody else's grants.
    static constexpr std::size_t max_client_grants = 1'000;
    // The longest time between two sweeps of every client's expired grants.
    static constexpr std::int64_t sweep_interval = 60;

    engine1(const flt::cfg::gray_engine& settings, clock now);
    ~engine1() override;
    engine1(const engine1&) = delete;
    engine1& operator=(const engine1&) = delete;

    bool accepts(std::string_view client, const query& q) const override;

    // What the grant cache holds right now.
    std::size_t clients() const;
    std::size_t grants() const;

private:
    struct shard;
    static constexpr std::size_t shard_count = 1024;
    using digest = std::array<unsigned char, 32>;

    shard& shard_of(std::string_view client) const;
    bool known_token(std::string_view token) const;
    void sweep_when_due(std::int64_t now) const;
    void grant(shard& s, std::string_view client, std::string_view host, std::int64_t expiry,
               std::int64_t now) const;
    // Frees at least one slot of the whole cache unless another thread already did: expired grants
    // first, else the soonest to expire. Takes one shard lock at a time.
    void make_room(std::int64_t now) const;
    bool reserve_slot() const;

    const std::vector<digest> token_digests_;
    const bool strip_www_;
    const bool include_children_;
    const bool include_referer_;
    const std::int64_t cache_duration_;
    const clock now_;

    std::unique_ptr<shard[]> shards_;
    // On lines of their own: the settings above are read by every call, the count is written by grants.
    alignas(64) mutable std::atomic<std::size_t> total_{0};
    alignas(64) mutable std::atomic<std::int64_t> next_sweep_;
};

}  // namespace gray
