// Geo-IP lookups of address texts (parsing included) over 250 000 IPv4 and 250 000 IPv6 ranges in the
// provider's file layout. Peer in the same run: the same rows in a sorted std::vector of (start, end,
// country) searched with std::upper_bound, after the same text-to-address conversion. Also: 8 threads
// against one, and the load time of each table.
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

#include "include.core/utility/ip/ip.hpp"
#include "bench/support/throughput.hpp"
#include "libs.core/geoip/geoip.hpp"

namespace {

using clock_type = std::chrono::steady_clock;
using u128 = unsigned __int128;

const char* countries[] = {"AU", "CN", "DE", "FR", "GB", "JP", "RU", "US", "BR", "IN", "ZA", "-"};

std::string decimal(u128 n) {
    std::string s;
    do {
        s += static_cast<char>('0' + static_cast<int>(n % 10));
        n /= 10;
    } while (n != 0);
    return {s.rbegin(), s.rend()};
}

u128 to_u128(const utility::ip::address_v6& a) {
    u128 n = 0;
    for (unsigned char b : a.to_bytes()) n = n << 8 | b;
    return n;
}

utility::ip::address_v6 from_u128(u128 n) {
    utility::ip::address_v6::bytes_type b{};
    for (int i = 15; i >= 0; --i, n >>= 8) b[static_cast<std::size_t>(i)] = static_cast<unsigned char>(n & 0xFF);
    return utility::ip::address_v6(b);
}

template <typename Key>
struct peer_row {
    Key start, end;
    std::string country;
};

// The plain form: one sorted vector of rows.
struct peer {
    std::vector<peer_row<std::uint32_t>> v4;
    std::vector<peer_row<u128>> v6;

    template <typename Key>
    static std::string find(const std::vector<peer_row<Key>>& rows, Key a) {
        auto it = std::upper_bound(rows.begin(), rows.end(), a, [](Key k, const peer_row<Key>& r) { return k < r.start; });
        if (it == rows.begin()) return {};
        --it;
        return it->start == a || a <= it->end ? it->country : std::string();
    }

    std::string lookup(std::string_view text) const {
        if (text.find(':') == std::string_view::npos) {
            utility::ip::address_v4 a;
            if (utility::ip::convert_v4(text, a)) return find(v4, a.to_uint());
        } else {
            utility::ip::address_v6 a;
            if (utility::ip::convert_v6(text, a)) return find(v6, to_u128(a));
        }
        throw std::invalid_argument("not an address");
    }
};

double thread_cpu_ms() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// Nanoseconds per lookup over all queries, best of five rounds.
template <typename F>
double ns_per_lookup(const std::vector<std::string>& queries, F f, std::size_t& answered) {
    double best = 1e18;
    for (int r = 0; r < 5; ++r) {
        answered = 0;
        const auto a = clock_type::now();
        for (const auto& q : queries) answered += !f(q).empty();
        best = std::min(best, std::chrono::duration<double, std::nano>(clock_type::now() - a).count() / queries.size());
    }
    return best;
}

double throughput(const geoip::engine& e, const std::vector<std::string>& queries, unsigned threads) {
    return bench::calls_per_second(threads, 4, queries, [&](const std::string& q) -> std::size_t { return e.lookup(q).size(); });
}

}  // namespace

int main() {
    std::mt19937_64 rng(107);
    constexpr std::size_t n = 250000;
    peer p;
    const auto dir = std::filesystem::temp_directory_path() / ("geoip_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto db4 = (dir / "IP2LOCATION-LITE-DB1.CSV").string();
    const auto db6 = (dir / "IP2LOCATION-LITE-DB1.IPV6.CSV").string();
    {
        // Ascending ranges with gaps, as the provider's files hold them.
        std::ofstream f4(db4), f6(db6);
        const std::uint64_t step4 = (std::uint64_t(1) << 32) / (n + 1);
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint32_t s = static_cast<std::uint32_t>((i + 1) * step4 - rng() % (step4 / 2));
            const std::uint32_t e = s + static_cast<std::uint32_t>(rng() % (step4 / 2));
            const char* c = countries[rng() % 12];
            f4 << '"' << s << "\",\"" << e << "\",\"" << c << "\",\"Country " << c << "\"\n";
            p.v4.push_back({s, e, c});
        }
        const u128 step6 = (~u128(0)) / (n + 1);
        for (std::size_t i = 0; i < n; ++i) {
            const u128 s = u128(i + 1) * step6 - (u128(rng()) << 64 | rng()) % (step6 / 2);
            const u128 e = s + (u128(rng()) << 64 | rng()) % (step6 / 2);
            const char* c = countries[rng() % 12];
            f6 << '"' << decimal(s) << "\",\"" << decimal(e) << "\",\"" << c << "\",\"Country " << c << "\"\n";
            p.v6.push_back({s, e, c});
        }
    }

    double load4 = 1e18, load6 = 1e18, cpu4 = 1e18, cpu6 = 1e18;
    for (int r = 0; r < 3; ++r) {
        auto c = thread_cpu_ms();
        auto a = clock_type::now();
        const auto rows4 = geoip::load_db4(db4);
        load4 = std::min(load4, std::chrono::duration<double, std::milli>(clock_type::now() - a).count());
        cpu4 = std::min(cpu4, thread_cpu_ms() - c);
        c = thread_cpu_ms();
        a = clock_type::now();
        const auto rows6 = geoip::load_db6(db6);
        load6 = std::min(load6, std::chrono::duration<double, std::milli>(clock_type::now() - a).count());
        cpu6 = std::min(cpu6, thread_cpu_ms() - c);
    }
    const auto c = thread_cpu_ms();
    const auto a = clock_type::now();
    const auto engine = geoip::factory::get_engine(db4, db6);
    const double whole = std::chrono::duration<double, std::milli>(clock_type::now() - a).count();
    const double whole_cpu = thread_cpu_ms() - c;
    std::filesystem::remove_all(dir);

    // Addresses spread over the whole space: some in ranges, some in the gaps.
    std::vector<std::string> q4, q6;
    for (int i = 0; i < 200000; ++i) {
        q4.push_back(utility::ip::address_v4(static_cast<std::uint32_t>(rng())).to_string());
        q6.push_back(from_u128(u128(rng()) << 64 | rng()).to_string());
    }

    double l[1] = {0};
    ::getloadavg(l, 1);
    std::printf("tables: %zu IPv4 and %zu IPv6 ranges; load average %.1f\n", n, n, l[0]);
    std::printf("load: db4 %.0f ms (%.0f ms CPU), db6 %.0f ms (%.0f ms CPU), whole engine %.0f ms (%.0f ms CPU); target "
                "at most 500 per table\n",
                load4, cpu4, load6, cpu6, whole, whole_cpu);
    bool agree = true;
    for (const auto* qs : {&q4, &q6}) {
        std::size_t ours_found = 0, peer_found = 0;
        ns_per_lookup(*qs, [&](const std::string& q) { return engine->lookup(q); }, ours_found);  // warm-up
        const double ours = ns_per_lookup(*qs, [&](const std::string& q) { return engine->lookup(q); }, ours_found);
        const double theirs = ns_per_lookup(*qs, [&](const std::string& q) { return p.lookup(q); }, peer_found);
        for (std::size_t i = 0; i < 2000; ++i) agree = agree && engine->lookup((*qs)[i]) == p.lookup((*qs)[i]);
        std::printf("%s: ours %.0f ns, sorted vector %.0f ns per lookup; ours/vector %.2f (target at most 1.3); "
                    "answered %zu / %zu of %zu\n",
                    qs == &q4 ? "IPv4" : "IPv6", ours, theirs, ours / theirs, ours_found, peer_found, qs->size());
    }
    std::vector<std::string> mixed;
    for (std::size_t i = 0; i < q4.size(); ++i) mixed.push_back(i % 2 ? q4[i] : q6[i]);
    const double one = throughput(*engine, mixed, 1);
    const double eight = throughput(*engine, mixed, 8);
    std::printf("lookups/s: 1 thread %.0f, 8 threads %.0f, ratio %.1f (target at least 6)\n", one, eight, eight / one);
    std::printf("answers agree with the peer: %s\n", agree ? "yes" : "NO");
    return agree ? 0 : 1;
}
