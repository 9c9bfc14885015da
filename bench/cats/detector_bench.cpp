// The category detector against its peers over one generated com.csv of about a million rows (random
// labels, some sub-hosts): hosts half listed (directly or through a parent), half unknown. Side by side
// in the same run: std::unordered_map<std::string, uint64_t> over the same rows and an in-memory SQLite
// table (WITHOUT ROWID, keyed on the domain), both walking the same candidate names. Prints the median
// per host on one thread, the throughput on 8 threads, the build time and the index size per row.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "bench/support/load_average.hpp"
#include "libs.core/cats/base.hpp"
#include "libs.core/cats/csv.hpp"
#include "libs.core/cats/detector.hpp"

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

namespace {

double seconds_since(clock_type::time_point t0) {
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

std::string random_label(std::mt19937_64& rng, int min_len, int max_len) {
    std::uniform_int_distribution<int> len(min_len, max_len);
    std::uniform_int_distribution<int> ch(0, 36);
    std::string s;
    const int n = len(rng);
    for (int i = 0; i < n; ++i) {
        const int c = ch(rng);
        s += c < 26 ? static_cast<char>('a' + c) : c < 36 ? static_cast<char>('0' + c - 26) : '-';
    }
    if (s.front() == '-') s.front() = 'a';
    if (s.back() == '-') s.back() = 'z';
    return s;
}

struct row {
    std::string domain;
    std::uint64_t mask;
};

struct data_set {
    std::vector<row> rows;      // sorted byte-wise
    std::vector<std::string> hosts;  // the questions, shuffled
    std::size_t listed = 0;
};

data_set generate(std::size_t target_rows, std::size_t questions) {
    std::mt19937_64 rng(43);
    std::uniform_int_distribution<int> bit(1, 55);
    std::unordered_set<std::string> seen;
    data_set d;
    d.rows.reserve(target_rows);
    const char* subs[] = {"www", "m", "api", "cdn", "shop", "mail"};
    while (d.rows.size() < target_rows) {
        std::string parent = random_label(rng, 4, 14) + ".com";
        if (!seen.insert(parent).second) continue;
        d.rows.push_back({parent, (std::uint64_t{1} << bit(rng)) | (std::uint64_t{1} << bit(rng))});
        // One parent in ten has a sub-host of its own with another mask.
        if (rng() % 10 == 0) {
            std::string sub = std::string(subs[rng() % 6]) + "." + parent;
            if (seen.insert(sub).second) d.rows.push_back({sub, std::uint64_t{1} << bit(rng)});
        }
    }
    std::sort(d.rows.begin(), d.rows.end(), [](const row& a, const row& b) { return a.domain < b.domain; });
    for (std::size_t i = 0; i < questions / 2; ++i) {
        const auto& r = d.rows[rng() % d.rows.size()];
        // Half of the listed questions reach their row through a parent.
        d.hosts.push_back(i % 2 ? r.domain : random_label(rng, 1, 8) + "." + r.domain);
    }
    while (d.hosts.size() < questions) {
        std::string host = random_label(rng, 3, 10) + "." + random_label(rng, 5, 14) + ".com";
        const auto dot = host.find('.');
        if (seen.count(host) || seen.count(host.substr(dot + 1))) continue;
        d.hosts.push_back(std::move(host));
    }
    d.listed = questions / 2;
    std::shuffle(d.hosts.begin(), d.hosts.end(), rng);
    return d;
}

void write_database(const fs::path& folder, const data_set& d) {
    fs::create_directories(folder);
    std::ofstream out(folder / "com.csv", std::ios::binary);
    out << "name,categories\n";
    for (const auto& r : d.rows) out << r.domain << ',' << r.mask << '\n';
    std::ofstream(folder / "index.json", std::ios::binary)
        << R"({"module":"cats","format":"csv","created":"bench","files":[{"name":"com","raw":"0","pack":"0"}]})";
}

// The same lower-casing and candidate walk as the detector's, for the peers.
template <typename Find>
std::uint64_t peer_detect(std::string_view host, Find&& find) {
    char buf[256];
    if (host.size() > sizeof buf) return 0;
    for (std::size_t i = 0; i < host.size(); ++i) {
        const char c = host[i];
        buf[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return cats::walk_candidates(std::string_view(buf, host.size()), find);
}

struct transparent_hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

struct figures {
    double median_us = 0;
    std::size_t hits = 0;
};

// Median per host over batches of 64 consecutive questions, after one warm-up pass.
template <typename Detect>
figures single_thread(const std::vector<std::string>& hosts, Detect&& detect) {
    for (const auto& h : hosts) (void)detect(h);
    constexpr std::size_t batch = 64;
    std::vector<double> per_host;
    figures f;
    for (std::size_t i = 0; i + batch <= hosts.size(); i += batch) {
        const auto t0 = clock_type::now();
        for (std::size_t k = i; k < i + batch; ++k) f.hits += detect(hosts[k]) != 0;
        per_host.push_back(seconds_since(t0) * 1e6 / batch);
    }
    std::sort(per_host.begin(), per_host.end());
    f.median_us = per_host[per_host.size() / 2];
    return f;
}

// Questions per second with `threads` threads, each asking every host `rounds` times.
template <typename Detect>
double throughput(const std::vector<std::string>& hosts, int threads, int rounds, Detect&& detect) {
    std::atomic<std::uint64_t> sink{0};
    std::vector<std::thread> pool;
    const auto t0 = clock_type::now();
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            std::uint64_t acc = 0;
            for (int r = 0; r < rounds; ++r)
                for (std::size_t i = static_cast<std::size_t>(t) * 7919 % hosts.size(), n = 0; n < hosts.size();
                     ++n, i = i + 1 == hosts.size() ? 0 : i + 1)
                    acc += detect(hosts[i]);
            sink += acc;
        });
    for (auto& th : pool) th.join();
    return static_cast<double>(threads) * rounds * hosts.size() / seconds_since(t0);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t target_rows = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000000;
    const std::size_t questions = 200000;
    const fs::path root = fs::temp_directory_path() / ("ostrany-bench-cats-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "temp");

    const auto d = generate(target_rows, questions);
    write_database(root / "categories", d);
    const auto csv_bytes = fs::file_size(root / "categories" / "com.csv");
    std::printf("database: %zu rows, com.csv %.1f MB; %zu questions, %zu listed; load average %.1f\n", d.rows.size(),
                csv_bytes / 1e6, d.hosts.size(), d.listed, bench::load_average());

    // Our build: the private copy, the mapping and the index; the median of five builds.
    std::vector<double> builds, indexes;
    std::shared_ptr<cats::detector> detector;
    std::shared_ptr<cats::csv::engine> engine;
    for (int i = 0; i < 5; ++i) {
        detector.reset();
        auto t0 = clock_type::now();
        detector = cats::detector_factory::construct((root / "temp").string(), {(root / "categories").string(), "", ""});
        builds.push_back(seconds_since(t0));
        t0 = clock_type::now();
        engine = cats::csv::engine_factory((root / "categories" / "com.csv").string(), true);
        indexes.push_back(seconds_since(t0));
    }
    std::sort(builds.begin(), builds.end());
    std::sort(indexes.begin(), indexes.end());
    const double build_s = builds[2];
    const double map_index_s = indexes[2];
    const double index_per_row = static_cast<double>(engine->index_bytes()) / static_cast<double>(engine->rows());

    auto t0 = clock_type::now();
    std::unordered_map<std::string, std::uint64_t, transparent_hash, std::equal_to<>> map;
    map.reserve(d.rows.size());
    for (const auto& r : d.rows) map.emplace(r.domain, r.mask);
    const double map_build_s = seconds_since(t0);

    sqlite3* db = nullptr;
    sqlite3_open(":memory:", &db);
    sqlite3_exec(db, "CREATE TABLE d(domain TEXT PRIMARY KEY, mask INTEGER NOT NULL) WITHOUT ROWID", nullptr, nullptr,
                 nullptr);
    t0 = clock_type::now();
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO d VALUES(?, ?)", -1, &ins, nullptr);
    for (const auto& r : d.rows) {
        sqlite3_bind_text(ins, 1, r.domain.data(), static_cast<int>(r.domain.size()), SQLITE_STATIC);
        sqlite3_bind_int64(ins, 2, static_cast<sqlite3_int64>(r.mask));
        sqlite3_step(ins);
        sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    const double sqlite_build_s = seconds_since(t0);
    sqlite3_stmt* sel = nullptr;
    sqlite3_prepare_v2(db, "SELECT mask FROM d WHERE domain = ?", -1, &sel, nullptr);

    auto ours = [&](const std::string& h) { return detector->detect(h, cats::source::all); };
    auto with_map = [&](const std::string& h) {
        return peer_detect(h, [&](std::string_view name) -> std::uint64_t {
            const auto it = map.find(name);
            return it == map.end() ? 0 : it->second;
        });
    };
    auto with_sqlite = [&](const std::string& h) {
        return peer_detect(h, [&](std::string_view name) -> std::uint64_t {
            sqlite3_bind_text(sel, 1, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
            std::uint64_t m = 0;
            if (sqlite3_step(sel) == SQLITE_ROW) m = static_cast<std::uint64_t>(sqlite3_column_int64(sel, 0));
            sqlite3_reset(sel);
            return m;
        });
    };

    const auto a = single_thread(d.hosts, ours);
    const auto b = single_thread(d.hosts, with_map);
    const auto c = single_thread(d.hosts, with_sqlite);
    std::printf("one thread, median per host: detector %.3f us, unordered_map %.3f us, sqlite %.3f us\n", a.median_us,
                b.median_us, c.median_us);
    std::printf("  hits: detector %zu, unordered_map %zu, sqlite %zu (of %zu questions)\n", a.hits, b.hits, c.hits,
                d.hosts.size() / 64 * 64);
    std::printf("  ours/map %.2f (target <= 1.3), ours/sqlite %.2f (target <= 0.6)\n", a.median_us / b.median_us,
                a.median_us / c.median_us);

    const double one = throughput(d.hosts, 1, 3, ours);
    const double eight = throughput(d.hosts, 8, 3, ours);
    const double map_one = throughput(d.hosts, 1, 3, with_map);
    const double map_eight = throughput(d.hosts, 8, 3, with_map);
    std::printf("throughput: detector %.2f M/s on 1 thread, %.2f M/s on 8 (x%.2f, target >= 6); "
                "unordered_map %.2f M/s, %.2f M/s (x%.2f)\n",
                one / 1e6, eight / 1e6, eight / one, map_one / 1e6, map_eight / 1e6, map_eight / map_one);
    std::printf("build (median of 5): detector (copy, map, index) %.3f s (target <= 0.5), map and index alone %.3f s; "
                "index %.2f bytes per row (target <= 24); unordered_map %.3f s, sqlite %.3f s\n",
                build_s, map_index_s, index_per_row, map_build_s, sqlite_build_s);

    sqlite3_finalize(sel);
    sqlite3_close(db);
    detector.reset();
    // The detector removes its copy on a thread of its own; give it a moment before the folder goes.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    fs::remove_all(root);
    return 0;
}
