// bench_gsb_v4: three lists of 1 M random four-byte prefixes saved as a database file; the client is
// created from it (load time and resident memory measured), one full-hash answer from a loopback
// stand-in fills the cache for 1 000 listed URLs, then URLs of one expression each (nine misses to one
// cached hit) are looked up on one and four threads. The peer hashes the same expressions and binary
// searches one plain sorted vector per list, with no canonicalisation and no cache.
#include <malloc.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/stand_in.hpp"
#include "include.core/utility/text/base64.hpp"
#include "platform/files/files.hpp"
#include "services/gsb/v4/api.hpp"
#include "services/gsb/v4/canonical.hpp"
#include "services/gsb/v4/client.hpp"

namespace {

using steady = std::chrono::steady_clock;
constexpr std::size_t per_list = 1'000'000;
constexpr int hit_count = 1000;

long rss_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

std::uint32_t head(const gsb::v4::digest& d) {
    return (std::uint32_t(d[0]) << 24) | (std::uint32_t(d[1]) << 16) | (std::uint32_t(d[2]) << 8) | d[3];
}

struct rate {
    double wall = 0;     // calls per second in all
    double per_cpu = 0;  // calls per second of one thread's own CPU time, which other load on the machine does not shrink
};

// `threads` threads each make `rounds` passes over the questions.
template <typename F>
rate measure(unsigned threads, int rounds, const std::vector<std::string>& questions, F&& f) {
    std::atomic<std::size_t> sink{0};
    std::atomic<double> cpu{0};
    std::vector<std::thread> pool;
    const auto start = steady::now();
    for (unsigned i = 0; i < threads; ++i)
        pool.emplace_back([&] {
            timespec a{}, b{};
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
            std::size_t n = 0;
            for (int r = 0; r < rounds; ++r)
                for (const auto& q : questions) n += f(q);
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
            sink += n;
            const double used = static_cast<double>(b.tv_sec - a.tv_sec) + static_cast<double>(b.tv_nsec - a.tv_nsec) / 1e9;
            double old = cpu.load();
            while (!cpu.compare_exchange_weak(old, old + used)) {
            }
        });
    for (auto& t : pool) t.join();
    const double seconds = std::chrono::duration<double>(steady::now() - start).count();
    const double calls = static_cast<double>(rounds) * threads * static_cast<double>(questions.size());
    return {calls / seconds + (sink.load() == ~std::size_t(0) ? 1 : 0), calls / cpu.load()};
}

}  // namespace

int main() {
    const auto folder = std::filesystem::temp_directory_path() / ("bench_gsb_v4." + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const std::string path = (folder / "safe_browsing.db4").string();

    std::vector<std::string> hits, misses;
    for (int i = 0; i < hit_count; ++i) hits.push_back("hit-" + std::to_string(i) + ".test/");
    for (int i = 0; i < 9 * hit_count; ++i) misses.push_back("miss-" + std::to_string(i) + ".test/");

    std::vector<std::vector<std::uint32_t>> peer_lists;
    std::string find_body;
    {
        gsb::v4::database db;
        db.updated = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
        std::mt19937 rng(4711);
        const gsb::v4::list_descriptor lists[3] = {{1, 6, 1}, {2, 6, 1}, {3, 6, 1}};
        for (int l = 0; l < 3; ++l) {
            std::vector<std::uint32_t> four(per_list);
            for (auto& v : four) v = rng();
            if (l == 0)
                for (const auto& h : hits) four[rng() % per_list] = head(gsb::v4::sha256(h));
            gsb::v4::prefix_set set(four, {});
            peer_lists.emplace_back(set.four());
            db.lists.push_back({lists[l], "state-" + std::to_string(l), std::move(set)});
        }
        if (auto e = utility::write_file_atomic(path, gsb::v4::encode_database(db))) {
            std::fprintf(stderr, "%s\n", e.text().c_str());
            return 1;
        }
        find_body = "{\"matches\":[";
        for (int i = 0; i < hit_count; ++i) {
            const auto d = gsb::v4::sha256(hits[static_cast<std::size_t>(i)]);
            find_body += std::string(i ? "," : "") +
                         "{\"threatType\":\"MALWARE\",\"platformType\":\"ANY_PLATFORM\",\"threatEntryType\":\"URL\","
                         "\"threat\":{\"hash\":\"" + base64::encode(std::string(reinterpret_cast<const char*>(d.data()), 32)) +
                         "\"},\"cacheDuration\":\"3600s\"}";
        }
        find_body += "],\"negativeCacheDuration\":\"3600s\"}";
    }
    malloc_trim(0);
    bench::stand_in server(bench::stand_in::json_answer(find_body));

    const long rss_before = rss_kib();
    gsb::v4::settings s;
    s.api_key = "bench";
    s.client_version = "bench";
    s.database_path = path;
    s.service_url = "http://127.0.0.1:" + std::to_string(server.port) + "/v4";
    std::unique_ptr<gsb::v4::client> c;
    const auto t0 = steady::now();
    if (auto e = gsb::v4::client::create(s, c)) {
        std::fprintf(stderr, "%s\n", e.text().c_str());
        return 1;
    }
    const double load = std::chrono::duration<double>(steady::now() - t0).count();
    const long rss_after = rss_kib();
    if (!c->get_status().error.empty()) {
        std::fprintf(stderr, "database not usable: %s\n", c->get_status().error.c_str());
        return 1;
    }

    // One full-hash answer fills the cache for every listed URL.
    std::vector<std::vector<gsb::v4::match>> out;
    if (auto e = c->lookup({"http://" + hits[0]}, steady::now() + std::chrono::seconds(10), out)) {
        std::fprintf(stderr, "priming: %s\n", e.text().c_str());
        return 1;
    }
    std::vector<std::string> urls;
    for (std::size_t i = 0; i < misses.size(); ++i) {
        urls.push_back("http://" + misses[i]);
        if (i % 9 == 8) urls.push_back("http://" + hits[i / 9]);
    }
    const auto deadline = steady::now() + std::chrono::hours(1);
    auto ours = [&](const std::string& url) -> std::size_t {
        std::vector<std::vector<gsb::v4::match>> r;
        // A failed lookup would pass for a miss and flatter the figures.
        if (auto e = c->lookup({url}, deadline, r)) throw std::runtime_error(e.text());
        return r.empty() ? 0 : r[0].size();
    };
    std::vector<std::string> expressions;
    for (const auto& u : urls) expressions.push_back(u.substr(7));
    auto peer = [&](const std::string& expression) -> std::size_t {
        const std::uint32_t v = head(gsb::v4::sha256(expression));
        std::size_t n = 0;
        for (const auto& l : peer_lists) n += std::binary_search(l.begin(), l.end(), v);
        return n;
    };
    auto canonical_only = [&](const std::string& url) -> std::size_t {
        gsb::v4::canonical_url cu;
        std::string why;
        return gsb::v4::canonicalize(url, cu, why) ? gsb::v4::expressions(cu).size() : 0;
    };
    const auto st0 = c->get_status();
    double load_average[1] = {0};
    getloadavg(load_average, 1);
    std::printf("bench_gsb_v4: 3 lists x %zu prefixes, %zu URLs of one expression (1 in 10 a cached hit), load average %.1f\n",
                per_list, urls.size(), load_average[0]);
    std::printf("  database load: %.3f s (target <= 0.5 s), resident memory %ld KiB in all, %ld KiB for the client "
                "(target <= 49152 KiB)\n",
                load, rss_after, rss_after - rss_before);
    for (const unsigned threads : {1u, 4u}) {
        const rate us = measure(threads, 20, urls, ours);
        const rate them = measure(threads, 20, expressions, peer);
        std::printf("  %u thread(s): %.2f M look-ups/s in all, %.2f M per thread-CPU-second (target >= 1); "
                    "peer %.2f M/s, %.2f M per thread-CPU-second; ratio %.2f\n",
                    threads, us.wall / 1e6, us.per_cpu / 1e6, them.wall / 1e6, them.per_cpu / 1e6, us.per_cpu / them.per_cpu);
    }
    std::printf("  of which canonicalisation and expressions alone: %.2f M per thread-CPU-second\n",
                measure(1, 20, urls, canonical_only).per_cpu / 1e6);
    const auto st = c->get_status();
    std::printf("  settled by database %lld, by cache %lld, full-hash requests %lld, failures %lld\n",
                static_cast<long long>(st.queries_by_database - st0.queries_by_database),
                static_cast<long long>(st.queries_by_cache - st0.queries_by_cache),
                static_cast<long long>(st.queries_by_api), static_cast<long long>(st.queries_fail));
    c->close();
    std::filesystem::remove_all(folder);
    return 0;
}
