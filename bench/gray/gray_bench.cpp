// Bypass-token engine: `accepts` calls per second and per-call latency. 10 000 client keys hold 5 live
// grants each (hosts of 3 labels); requests of 3-4 labels with children and referer on, validated tokens.
// Every request of a policy that allows bypasses asks the engine, so the figures are set against their
// targets (median 1 us, p99 5 us on one thread; 8 threads on distinct clients at least 5x one thread).
// No peer exists for this in-process engine.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/load_average.hpp"
#include "libs.core/br/gray/engine1.hpp"

namespace {

using steady = std::chrono::steady_clock;

constexpr std::size_t clients = 10'000;
constexpr std::size_t grants_per_client = 5;
constexpr int passes = 4;  // each pass adds one new grant per 20 calls: 90 000 at most, below the cap
constexpr double median_target_ns = 1000, p99_target_ns = 5000, scaling_target = 5;
const std::string good_token = "7f3c9a1e-office-bypass";

struct call {
    std::uint32_t client;
    std::string host, referer, token;
    int fresh = -1;        // a host never granted before: a new one each pass
    std::string key = {};  // the client key, as the detector builds it for the request
};

struct workload {
    std::vector<std::string> keys;
    std::vector<std::vector<std::string>> granted;  // per client
    std::vector<call> calls;                        // shuffled over the clients
    std::vector<std::vector<std::string>> fresh;    // per pass, indexed by call::fresh
};

workload make_workload() {
    workload w;
    std::mt19937 rng(42);
    for (std::size_t c = 0; c < clients; ++c) {
        const auto address = "10." + std::to_string(c / 65536) + "." + std::to_string(c / 256 % 256) + "." +
                             std::to_string(c % 256);
        w.keys.push_back(c % 2 ? "user" + std::to_string(c) + address : address);
        std::vector<std::string> hosts;
        for (std::size_t g = 0; g < grants_per_client; ++g)
            hosts.push_back("site" + std::to_string(c) + "-" + std::to_string(g) + ".example.com");
        w.granted.push_back(std::move(hosts));
    }
    int fresh = 0;
    for (std::uint32_t c = 0; c < clients; ++c) {
        const auto& g = w.granted[c];
        const auto pick = [&](int i) { return g[static_cast<std::size_t>(i) % g.size()]; };
        // 20 calls per client: 8 granted by host or parent, 2 by referer, 4 granted ones carrying the
        // token (the cookie rides along), 1 new grant, 2 wrong tokens, 3 refused without a token.
        for (int i = 0; i < 4; ++i) w.calls.push_back({c, "www." + pick(i), "", ""});
        for (int i = 0; i < 4; ++i) w.calls.push_back({c, "img.cdn." + pick(i), "", ""});
        for (int i = 0; i < 2; ++i) w.calls.push_back({c, "static.thirdparty.net", "www." + pick(i), ""});
        for (int i = 0; i < 4; ++i) w.calls.push_back({c, "api." + pick(i), "", good_token});
        w.calls.push_back({c, "", "", good_token, fresh++});
        for (int i = 0; i < 2; ++i)
            w.calls.push_back({c, "blocked" + std::to_string(i) + ".adult.example.org", "", "guessed-token"});
        for (int i = 0; i < 3; ++i)
            w.calls.push_back({c, "ads" + std::to_string(i) + ".tracker.example.net", "www.news.example.org", ""});
    }
    std::shuffle(w.calls.begin(), w.calls.end(), rng);
    // Copied in call order, so that the request texts lie in memory the way a connection's freshly
    // parsed head does (near at hand), not scattered by the shuffle.
    std::vector<call> ordered;
    ordered.reserve(w.calls.size());
    for (const auto& k : w.calls) {
        ordered.push_back(k);
        ordered.back().key = w.keys[k.client];
    }
    w.calls = std::move(ordered);
    w.fresh.resize(passes);
    for (int p = 0; p < passes; ++p)
        for (const auto& k : w.calls)
            if (k.fresh >= 0) {
                auto& list = w.fresh[static_cast<std::size_t>(p)];
                if (list.size() <= static_cast<std::size_t>(k.fresh)) list.resize(static_cast<std::size_t>(k.fresh) + 1);
                list[static_cast<std::size_t>(k.fresh)] =
                    "p" + std::to_string(p) + "n" + std::to_string(k.client) + ".shop.example";
            }
    return w;
}

std::unique_ptr<gray::engine1> make_engine(const workload& w) {
    flt::cfg::gray_engine s;
    s.tokens = {{good_token, "office"}, {"second-token-of-the-list", "helpdesk"}, {"third", "lab"}};
    s.strip_www = true;
    s.include_children = true;
    s.include_referer = true;
    s.cache_duration = 3600;
    auto e = std::make_unique<gray::engine1>(s, gray::clock{});
    for (std::size_t c = 0; c < clients; ++c)
        for (const auto& h : w.granted[c])
            if (!e->accepts(w.keys[c], {h, "", good_token, true})) std::printf("  (a set-up grant failed)\n");
    return e;
}

bool run_call(const gray::engine1& e, const workload& w, const call& k, int pass) {
    const std::string& host = k.fresh >= 0 ? w.fresh[static_cast<std::size_t>(pass)][static_cast<std::size_t>(k.fresh)] : k.host;
    return e.accepts(k.key, {host, k.referer, k.token, true});
}

// Nanoseconds of every call on one thread, each timed on its own.
std::vector<double> latencies(const workload& w, std::size_t& accepted) {
    auto e = make_engine(w);
    std::vector<double> ns;
    ns.reserve(w.calls.size() * passes);
    accepted = 0;
    for (int p = 0; p < passes; ++p)
        for (const auto& k : w.calls) {
            const auto t0 = steady::now();
            const bool ok = run_call(*e, w, k, p);
            const auto t1 = steady::now();
            accepted += ok;
            ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
        }
    return ns;
}

double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct throughput {
    double calls_per_second = 0;      // in all, by the wall clock
    double cpu_ns_per_call = 0;       // CPU time the calling threads spent per call
};

// Calls per second in all, each thread calling for its own clients only (best of three runs).
throughput calls_per_second(const workload& w, int threads) {
    throughput best;
    for (int run = 0; run < 3; ++run) {
        auto e = make_engine(w);
        std::vector<std::vector<const call*>> mine(static_cast<std::size_t>(threads));
        for (const auto& k : w.calls) mine[k.client % static_cast<std::uint32_t>(threads)].push_back(&k);
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        std::atomic<std::size_t> sink{0};
        std::vector<double> cpu(static_cast<std::size_t>(threads));
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([&, t] {
                ready.fetch_add(1);
                while (!go.load()) {
                }
                const double cpu0 = thread_cpu_seconds();
                std::size_t ok = 0;
                for (int p = 0; p < passes; ++p)
                    for (const auto* k : mine[static_cast<std::size_t>(t)]) ok += run_call(*e, w, *k, p);
                cpu[static_cast<std::size_t>(t)] = thread_cpu_seconds() - cpu0;
                sink.fetch_add(ok);
            });
        while (ready.load() < threads) {
        }
        const auto start = steady::now();
        go = true;
        for (auto& t : pool) t.join();
        const double secs = std::chrono::duration<double>(steady::now() - start).count();
        const double calls = static_cast<double>(w.calls.size()) * passes;
        double cpu_sum = 0;
        for (double c : cpu) cpu_sum += c;
        if (calls / secs > best.calls_per_second) best = {calls / secs, cpu_sum * 1e9 / calls};
    }
    return best;
}

}  // namespace

int main() {
    const auto w = make_workload();
    std::printf("bypass-token engine accepts: %zu clients x %zu live grants, %zu calls x %d passes\n", clients,
                grants_per_client, w.calls.size(), passes);
    std::printf("  mix per 20 calls: 10 granted (host, parent, referer), 4 granted with token, 1 new grant, "
                "2 wrong tokens, 3 refused; load average %.2f\n",
                bench::load_average());

    // Best of three runs, each on a new engine: other processes on the machine move the tail a lot.
    double median = 1e300, p99 = 1e300, share = 0;
    for (int run = 0; run < 3; ++run) {
        std::size_t accepted = 0;
        auto ns = latencies(w, accepted);
        std::sort(ns.begin(), ns.end());
        const double m = ns[ns.size() / 2], p = ns[ns.size() * 99 / 100];
        std::printf("  run %d: median %.0f ns, p99 %.0f ns\n", run + 1, m, p);
        if (p < p99) median = m, p99 = p;
        share = static_cast<double>(accepted) / static_cast<double>(ns.size());
    }
    std::printf("  1 thread, each call timed (best run): median %.0f ns (target %.0f, ours/target %.2f), p99 %.0f ns "
                "(target %.0f, ours/target %.2f), %.1f%% accepted\n",
                median, median_target_ns, median / median_target_ns, p99, p99_target_ns, p99 / p99_target_ns,
                100.0 * share);

    const auto one = calls_per_second(w, 1);
    const auto eight = calls_per_second(w, 8);
    const double ratio = eight.calls_per_second / one.calls_per_second;
    std::printf("  1 thread:  %10.0f calls/s (%.0f ns per call; %.0f ns of CPU per call)\n", one.calls_per_second,
                1e9 / one.calls_per_second, one.cpu_ns_per_call);
    std::printf("  8 threads: %10.0f calls/s in all, %.2fx one thread (target %.0fx, ours/target %.2f); %.0f ns of "
                "CPU per call\n",
                eight.calls_per_second, ratio, scaling_target, ratio / scaling_target, eight.cpu_ns_per_call);
    // What the threads could do on eight idle cores: lock waits and shared lines show in the CPU time per
    // call, a loaded machine's missing cores do not.
    std::printf("  8 threads by CPU time: %.2fx one thread\n", 8 * one.cpu_ns_per_call / eight.cpu_ns_per_call);
    std::printf("  load average after: %.2f (other builds share the machine)\n", bench::load_average());
    return 0;
}
