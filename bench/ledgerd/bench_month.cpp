// One month tree merged from 31 day trees (limit 10), beside Python's json reading and decoding every
// file that the merge reads, both with a warm cache. The day trees are made first, untimed, by the
// daily builder from 31 day databases of 50 000 records each. Prints both times and ours/peer.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "services/traffic/ingestor/ingestor.hpp"
#include "services/traffic/periodic/periodic.hpp"
#include "services/traffic/specific/specific.hpp"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// Runs the function with standard error (the builders' per-item lines) sent to the file.
template <class F>
auto quietly(const std::string& log, F f) {
    std::fflush(stderr);
    const int saved = ::dup(2);
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(fd, 2);
    auto result = f();
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(fd);
    ::close(saved);
    return result;
}

}  // namespace

int main() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    const long records = std::getenv("BENCH_RECORDS") ? std::atol(std::getenv("BENCH_RECORDS")) : 50000;
    const int rounds = 3;
    // BENCH_DIR keeps the day trees in that folder for the next run, which then makes none.
    const char* keep = std::getenv("BENCH_DIR");
    char tmpl[] = "/tmp/ostrany-bench-month-XXXXXX";
    if (!keep && !::mkdtemp(tmpl)) return 1;
    const std::string root = keep ? keep : tmpl, log = root + "/build.log";
    std::filesystem::create_directories(root);
    config::Options o;
    o.Limit = 10;

    const auto made = std::chrono::steady_clock::now();
    periodic::folders days;
    for (int d = 1; d <= 31; ++d) {
        char date[16];
        std::snprintf(date, sizeof date, "2024-05-%02d", d);
        const std::string db_path = root + "/" + date + ".sqlite", tree = root + "/" + date;
        days.push_back(tree);
        if (std::filesystem::exists(tree + "/generated.json")) continue;
        if (auto e = ingestor::CreateIngestor(db_path)) {
            std::fprintf(stderr, "create: %s\n", e.text().c_str());
            return 1;
        }
        const std::string cmd = "python3 " + quoted(std::string(OSTRANY_SOURCE_DIR) + "/bench/ledgerd/make_day.py") +
                                " " + quoted(db_path) + " " + std::to_string(records) + " " + date;
        if (std::system(cmd.c_str()) != 0) {
            std::fprintf(stderr, "make_day.py failed\n");
            return 1;
        }
        std::filesystem::create_directories(tree);
        generator::connection db;
        if (auto e = generator::open_report_database(db_path, db)) return 1;
        const auto e = quietly(log, [&] { return specific::NewDailyBuilder(2024, 5, d, tree, o).Build(db); });
        if (e) std::fprintf(stderr, "day %s: %s\n", date, e.text().c_str());
    }
    std::printf("31 day trees of %ld records each, made in %.1f s\n", records, seconds_since(made));

    // Ours: the whole month build (reads, merge, writes); the first round warms the cache.
    const std::string month = root + "/2024-05";
    double ours = 1e9;
    utility::error failed;
    for (int i = 0; i <= rounds; ++i) {
        std::filesystem::remove_all(month);
        std::filesystem::create_directories(month);
        const auto t0 = std::chrono::steady_clock::now();
        failed = quietly(log, [&] { return periodic::MonthlyBuilder("2024-05", month, o).Build(days); });
        if (i) ours = std::min(ours, seconds_since(t0));
    }
    if (failed) std::fprintf(stderr, "month: %s\n", failed.text().c_str());

    // The peer: json.loads of the same files, timed inside Python after its own warm-up pass.
    std::string cmd = "python3 " + quoted(std::string(OSTRANY_SOURCE_DIR) + "/bench/ledgerd/month_peer.py") + " " +
                      quoted(month);
    for (const auto& d : days) cmd += " " + quoted(d);
    double peer = 1e9;
    long files = 0, bytes = 0;
    for (int i = 0; i < rounds; ++i) {
        FILE* p = ::popen(cmd.c_str(), "r");
        double s = 0;
        if (!p || std::fscanf(p, "%lf %ld %ld", &s, &files, &bytes) != 3) {
            std::printf("python3 peer failed or missing: peer skipped\n");
            if (p) ::pclose(p);
            break;
        }
        ::pclose(p);
        peer = std::min(peer, s);
    }

    double load[3] = {0, 0, 0};
    ::getloadavg(load, 3);
    std::printf("files read by the merge: %ld, %.1f MB\n", files, bytes / 1e6);
    std::printf("%-34s %10s\n", "", "seconds");
    std::printf("%-34s %10.4f\n", "ours (month tree, best of 3)", ours);
    std::printf("%-34s %10.4f\n", "python3 json (peer, best of 3)", peer);
    std::printf("ours/peer time: %.3f (target <= 1)\n", ours / peer);
    std::printf("load average: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    if (!keep) std::filesystem::remove_all(root);
    return 0;
}
