// Blocklist lookups per URL over a generated list of 100 000 URLs of 280 distinct lengths (20-299
// bytes, the costly case: many finishing steps and searches per URL), queries of 40-120 bytes, mostly
// unlisted. Peers in the same run, over the same table and queries: the lookup written plainly (the
// running state finished at each length, std::lower_bound over the whole table), and the same with every
// prefix hashed from its start. Also: 8 threads against one, and the time to load the file.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/throughput.hpp"
#include "libs.core/blacklist/blacklist.hpp"

namespace {

using clock_type = std::chrono::steady_clock;
using blacklist::digest;

digest sha256(std::string_view s) {
    digest d;
    SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d.data());
    return d;
}

void put_u64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::string random_text(std::mt19937_64& rng, std::size_t n) {
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789/-_.";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += alphabet[rng() % (sizeof alphabet - 1)];
    return s;
}

// The plain form of the lookup, as a reader of the format would first write it.
struct plain_peer {
    std::vector<digest> digests;  // ascending
    std::vector<std::int32_t> lengths;

    bool running(std::string_view t) const {
        SHA256_CTX ctx;
        SHA256_Init(&ctx);
        std::size_t fed = 0;
        for (const auto l : lengths) {
            if (static_cast<std::size_t>(l) > t.size()) break;
            SHA256_Update(&ctx, t.data() + fed, static_cast<std::size_t>(l) - fed);
            fed = static_cast<std::size_t>(l);
            SHA256_CTX copy = ctx;
            digest d;
            SHA256_Final(d.data(), &copy);
            const auto it = std::lower_bound(digests.begin(), digests.end(), d);
            if (it != digests.end() && *it == d) return true;
        }
        return false;
    }

    bool from_start(std::string_view t) const {
        for (const auto l : lengths) {
            if (static_cast<std::size_t>(l) > t.size()) break;
            const auto d = sha256(t.substr(0, static_cast<std::size_t>(l)));
            const auto it = std::lower_bound(digests.begin(), digests.end(), d);
            if (it != digests.end() && *it == d) return true;
        }
        return false;
    }
};

// Median per-query time in microseconds of `f` over the queries, and how many were found.
template <typename F>
double median_us(const std::vector<std::string>& queries, F f, std::size_t& found) {
    std::vector<double> t;
    t.reserve(queries.size());
    found = 0;
    for (const auto& q : queries) {
        const auto a = clock_type::now();
        found += f(q) ? 1 : 0;
        t.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - a).count());
    }
    std::nth_element(t.begin(), t.begin() + t.size() / 2, t.end());
    return t[t.size() / 2];
}

double throughput(const blacklist::engine_blacklist& e, const std::vector<std::string>& queries, unsigned threads) {
    return bench::calls_per_second(threads, 2, queries, [&](const std::string& q) -> std::size_t { return e.match(q).found; });
}

double thread_cpu_ms() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

double load_avg() {
    double l[1] = {0};
    return ::getloadavg(l, 1) == 1 ? l[0] : -1;
}

}  // namespace

int main() {
    std::mt19937_64 rng(44);
    constexpr std::size_t listed = 100000;
    std::vector<std::string> urls;
    urls.reserve(listed);
    for (std::size_t i = 0; i < listed; ++i) {
        const std::size_t length = 20 + i % 280;
        std::string u = "http://h" + std::to_string(i) + ".example/";
        u = u.size() > length ? u.substr(0, length) : u + random_text(rng, length - u.size());
        urls.push_back(u);
    }

    plain_peer peer;
    for (const auto& u : urls) peer.digests.push_back(sha256(u));
    std::sort(peer.digests.begin(), peer.digests.end());
    peer.digests.erase(std::unique(peer.digests.begin(), peer.digests.end()), peer.digests.end());
    for (std::int32_t l = 20; l < 300; ++l) peer.lengths.push_back(l);

    std::string file(blacklist::format::magic.begin(), blacklist::format::magic.end());
    put_u64(file, 0);
    put_u64(file, 1);
    put_u64(file, peer.digests.size());
    put_u64(file, peer.lengths.size());
    for (const auto l : peer.lengths)
        for (int i = 0; i < 4; ++i) file += static_cast<char>((l >> (8 * i)) & 0xFF);
    for (const auto& d : peer.digests) file.append(reinterpret_cast<const char*>(d.data()), d.size());
    file.append(blacklist::format::magic.begin(), blacklist::format::magic.end());
    const auto path = (std::filesystem::temp_directory_path() / ("blacklist_bench_" + std::to_string(::getpid()) + ".dat")).string();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << file;

    // Wall time, and the CPU time of this thread (which a loaded machine does not stretch).
    std::vector<double> loads, cpu;
    std::shared_ptr<blacklist::engine_blacklist> engine;
    for (int r = 0; r < 5; ++r) {
        const auto c = thread_cpu_ms();
        const auto a = clock_type::now();
        engine = blacklist::engine_factory::construct(blacklist::loader_factory::construct({path}));
        loads.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - a).count());
        cpu.push_back(thread_cpu_ms() - c);
    }
    std::filesystem::remove(path);
    std::sort(loads.begin(), loads.end());
    std::sort(cpu.begin(), cpu.end());

    // Queries of 40-120 bytes: one in twenty starts with a listed URL.
    std::vector<std::string> queries;
    for (int i = 0; i < 20000; ++i) {
        const std::size_t n = 40 + rng() % 81;
        std::string q;
        if (i % 20 == 0) {
            q = urls[(rng() % 5 + 1) * 20 + (rng() % 357) * 280];  // a listed URL of 40-120 bytes
            q.resize(std::max(q.size(), n), 'q');
        } else {
            q = "http://www.site" + std::to_string(rng() % 100000) + ".example/";
            q += random_text(rng, n > q.size() ? n - q.size() : 0);
        }
        queries.push_back(q);
    }

    std::printf("list: %zu URLs of %zu lengths (20-299 bytes), %zu queries of 40-120 bytes; load average %.1f\n",
                urls.size(), peer.lengths.size(), queries.size(), load_avg());
    std::printf("load of the file (%zu bytes): median %.1f ms, %.1f ms of CPU (target at most 50)\n", file.size(),
                loads[2], cpu[2]);

    std::size_t f_ours = 0, f_plain = 0, f_start = 0;
    // Warm-up, then the runs in turn.
    median_us(queries, [&](const std::string& q) { return engine->match(q).found; }, f_ours);
    const double ours = median_us(queries, [&](const std::string& q) { return engine->match(q).found; }, f_ours);
    const double plain = median_us(queries, [&](const std::string& q) { return peer.running(q); }, f_plain);
    const double start = median_us(queries, [&](const std::string& q) { return peer.from_start(q); }, f_start);
    std::printf("median per URL: ours %.2f us, plain form %.2f us, prefixes hashed from the start %.2f us\n", ours, plain,
                start);
    std::printf("found: ours %zu, plain %zu, from the start %zu (must agree)\n", f_ours, f_plain, f_start);
    std::printf("ours/plain: %.2f (target at most 0.45; median at most 8 us)\n", ours / plain);

    const double one = throughput(*engine, queries, 1);
    const double eight = throughput(*engine, queries, 8);
    std::printf("lookups/s: 1 thread %.0f, 8 threads %.0f, ratio %.1f (target at least 6)\n", one, eight, eight / one);
    return f_ours == f_plain && f_plain == f_start ? 0 : 1;
}
