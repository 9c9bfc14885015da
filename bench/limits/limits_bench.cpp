// Cost of admitting one connection (limiter check, session counters, release) on 1 and 8 threads, and
// DNS cache hits per second. No peer exists for these in-process services; the figures are set against
// their targets (admission below 100 ns on one thread).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "libs/network_server/limiter.hpp"
#include "libs/network_server/resolver.hpp"
#include "libs/perf/counters.hpp"

namespace {

using clock_type = std::chrono::steady_clock;
constexpr double admission_target_ns = 100.0;

// One connection's life as the session sees it.
bool admit_once(network::limiter& l, const std::string& address) {
    const auto r = l.acquire(address);
    if (!r.allowed) {
        perf::sessions::dropped_client_limits();
        return false;
    }
    perf::sessions::accepted_plain(true);
    perf::sessions::created();
    perf::sessions::destroyed();
    l.release(address);
    return true;
}

// Nanoseconds per admission on each of `threads` threads (best of several runs), every thread timing
// its own loop after a common start.
double admission_ns(int threads, bool shared_address, std::uint64_t& refused) {
    // The default limits, with a rate so high that the buckets never refuse but still do their sums.
    const network::limiter_settings settings{true, 50000, 5000, 2147483647};
    constexpr int rounds = 2'000'000;
    double best = 1e300;
    refused = 0;
    for (int run = 0; run < 5; ++run) {
        auto l = network::limiter_factory::instance(settings);
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        std::vector<double> per_thread(static_cast<std::size_t>(threads));
        std::atomic<std::uint64_t> no{0};
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([&, t] {
                const std::string address = shared_address ? "192.168.10.20" : "192.168.10." + std::to_string(20 + t);
                ready.fetch_add(1);
                while (!go.load()) {
                }
                std::uint64_t local_refused = 0;
                const auto start = clock_type::now();
                for (int i = 0; i < rounds; ++i)
                    if (!admit_once(*l, address)) ++local_refused;
                const auto end = clock_type::now();
                per_thread[static_cast<std::size_t>(t)] =
                    std::chrono::duration<double, std::nano>(end - start).count() / rounds;
                no.fetch_add(local_refused);
            });
        while (ready.load() < threads) {
        }
        go = true;
        for (auto& t : pool) t.join();
        double sum = 0;
        for (double v : per_thread) sum += v;
        best = std::min(best, sum / threads);
        refused += no.load();
    }
    return best;
}

// DNS cache hits per second on one thread, over `hosts` cached names.
double dns_hits_per_second(int hosts) {
    auto cache = network::resolver_factory::instance({true, 300});
    std::vector<std::string> names;
    const network::resolver::endpoints list = {
        {boost::asio::ip::make_address("192.0.2.10"), 443},
        {boost::asio::ip::make_address("2001:db8::10"), 443},
    };
    for (int i = 0; i < hosts; ++i) {
        names.push_back("host" + std::to_string(i) + ".example.com");
        cache->store(names.back(), "443", list);
    }
    const std::string port = "443";
    constexpr int rounds = 2'000'000;
    double best = 0;
    std::size_t found = 0;
    for (int run = 0; run < 5; ++run) {
        const auto start = clock_type::now();
        for (int i = 0; i < rounds; ++i) found += cache->lookup(names[static_cast<std::size_t>(i % hosts)], port).size();
        const double secs = std::chrono::duration<double>(clock_type::now() - start).count();
        best = std::max(best, rounds / secs);
    }
    if (found != std::size_t{5} * rounds * list.size()) std::printf("  (unexpected misses)\n");
    return best;
}

}  // namespace

int main() {
    auto counters = perf::counters_factory::create();
    std::printf("admission = limiter acquire, session counters (accepted, created, destroyed), release\n");
    struct row {
        int threads;
        bool shared;
        const char* what;
    };
    const row rows[] = {
        {1, true, "1 thread"},
        {8, true, "8 threads, one client address"},
        {8, false, "8 threads, one address each"},
    };
    for (const auto& r : rows) {
        std::uint64_t refused = 0;
        const double ns = admission_ns(r.threads, r.shared, refused);
        std::printf("  %-32s %8.1f ns per admission per thread, %6.2f M admissions/s in all", r.what, ns,
                    r.threads * 1e3 / ns);
        if (r.threads == 1) std::printf("   target %.0f ns, ours/target %.2f", admission_target_ns, ns / admission_target_ns);
        std::printf("%s\n", refused ? "   (some refused)" : "");
    }
    std::printf("dns cache hits (one thread)\n");
    for (int hosts : {1, 1000, 20000}) {
        const double hps = dns_hits_per_second(hosts);
        std::printf("  %5d cached names: %12.0f hits/s  (%.1f ns per hit)\n", hosts, hps, 1e9 / hps);
    }
    return 0;
}
