#include "libs.core/br/step_probe.hpp"

#include <array>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <fstream>

namespace br::step_probe {

namespace {

// Four buckets per power of two: bucket edges within 19 % of the time they stand for.
constexpr unsigned sub_bits = 2;
constexpr unsigned sub = 1U << sub_bits;
constexpr std::size_t bucket_count = 64 * sub;

struct state {
    state() {
        if (const char* p = std::getenv("OSTRANY_STEP_PROBE"); p && *p) {
            path = p;
            on = true;
        }
    }
    std::string path;
    bool on = false;
    std::array<std::atomic<std::uint64_t>, bucket_count> buckets{};
    std::atomic<std::uint64_t> max_us{0};
    std::atomic<std::uint64_t> over_1ms{0};
};

state& the_state() {
    static state s;
    return s;
}

std::size_t bucket_of(std::uint64_t us) {
    if (us < sub) return static_cast<std::size_t>(us);
    const unsigned top = 63U - static_cast<unsigned>(std::countl_zero(us));
    const auto mantissa = static_cast<unsigned>((us >> (top - sub_bits)) & (sub - 1));
    return static_cast<std::size_t>((top - sub_bits + 1) * sub + mantissa);
}

// The largest time a bucket holds.
std::uint64_t upper_edge(std::size_t bucket) {
    if (bucket < sub) return bucket;
    const unsigned top = static_cast<unsigned>(bucket / sub) + sub_bits - 1;
    const std::uint64_t mantissa = bucket % sub;
    const std::uint64_t low = (std::uint64_t{1} << top) + (mantissa << (top - sub_bits));
    return low + (std::uint64_t{1} << (top - sub_bits)) - 1;
}

}  // namespace

bool enabled() { return the_state().on; }

void record(std::uint64_t us) {
    auto& s = the_state();
    s.buckets[bucket_of(us)].fetch_add(1, std::memory_order_relaxed);
    if (us > 1000) s.over_1ms.fetch_add(1, std::memory_order_relaxed);
    auto seen = s.max_us.load(std::memory_order_relaxed);
    while (us > seen && !s.max_us.compare_exchange_weak(seen, us, std::memory_order_relaxed)) {
    }
}

summary read() {
    auto& s = the_state();
    summary r;
    std::array<std::uint64_t, bucket_count> counts{};
    for (std::size_t i = 0; i < bucket_count; ++i) {
        counts[i] = s.buckets[i].load(std::memory_order_relaxed);
        r.steps += counts[i];
    }
    r.max_us = s.max_us.load(std::memory_order_relaxed);
    r.over_1ms = s.over_1ms.load(std::memory_order_relaxed);
    if (r.steps == 0) return r;
    // The first bucket at or past 99.9 % of the steps.
    const std::uint64_t rank = r.steps - r.steps / 1000;
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < bucket_count; ++i) {
        seen += counts[i];
        if (seen >= rank) {
            r.p99_9_us = std::min(upper_edge(i), r.max_us);
            break;
        }
    }
    return r;
}

void clear() {
    auto& s = the_state();
    for (auto& b : s.buckets) b.store(0, std::memory_order_relaxed);
    s.max_us.store(0, std::memory_order_relaxed);
    s.over_1ms.store(0, std::memory_order_relaxed);
}

void write_report() {
    auto& s = the_state();
    if (!s.on) return;
    const auto r = read();
    std::ofstream out(s.path, std::ios::trunc);
    out << "{\"steps\": " << r.steps << ", \"p99_9_us\": " << r.p99_9_us << ", \"max_us\": " << r.max_us
        << ", \"over_1ms\": " << r.over_1ms << "}\n";
}

}  // namespace br::step_probe
