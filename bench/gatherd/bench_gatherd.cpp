// Collection speed: records per second stored from a 1-million-line access log into a day database,
// beside the sqlite3 shell's `.import` of the same rows as CSV into the same table as the limit.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/logs/sample_line.hpp"
#include "services/traffic/collector/collector.hpp"
#include "services/traffic/input/reader.hpp"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

std::string quote(const std::string& s) { return "'" + s + "'"; }

}  // namespace

int main() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    const int lines = std::getenv("BENCH_LINES") ? std::atoi(std::getenv("BENCH_LINES")) : 1000000;
    char tmpl[] = "/tmp/ostrany-bench-gatherd-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    const std::string root = tmpl;
    const std::string logs = root + "/log", stats = root + "/stats", peer = root + "/peer";
    std::filesystem::create_directories(logs);
    std::filesystem::create_directories(stats);
    std::filesystem::create_directories(peer);
    const std::string log = logs + "/2024-05-06.access.log";
    {
        std::ofstream out(log, std::ios::binary);
        for (int i = 0; i < lines; ++i) out << bench_logs::line(i) << "\r\n";
    }
    const auto size = std::filesystem::file_size(log);
    if (sh("command -v sqlite3 > /dev/null") != 0) {
        std::printf("sqlite3 shell not installed: peer skipped\n");
    }

    // Ours, whole: read, parse, filter and store the log in one transaction, as a history pass does.
    config::Collector c;
    c.Dialect = "ofx";
    c.LogDirs = {logs};
    c.StatsDir = stats;
    lstore::File f;
    if (auto e = lstore::NewFile(log, "2024-05-06.access.log", static_cast<std::int64_t>(size), f)) return 1;
    auto t0 = std::chrono::steady_clock::now();
    if (auto e = collector::HistoryCollector(c).collectFile(f)) {
        std::fprintf(stderr, "collect: %s\n", e.text().c_str());
        return 1;
    }
    const double ours_s = seconds_since(t0);
    const std::string db = stats + "/2024-05-06.sqlite";

    // Ours, storing only: the same records parsed beforehand, only the inserts and the commit timed.
    const std::string db2 = peer + "/ours-insert-only.sqlite";
    double insert_s = 0;
    long stored = 0;
    {
        if (auto e = ingestor::CreateIngestor(db2)) return 1;
        ingestor::Ingestor in;
        if (auto e = ingestor::OpenIngestor(db2, in)) return 1;
        std::unique_ptr<input::Reader> reader;
        if (auto e = input::ConstructSequential(log, "ofx", reader)) return 1;
        input::Record r;
        bool bad = false;
        while (!reader->Next(r, bad)) {
            const auto t = std::chrono::steady_clock::now();
            if (auto e = in.Ingest(r)) return 1;
            insert_s += seconds_since(t);
            ++stored;
        }
        const auto t = std::chrono::steady_clock::now();
        if (auto e = in.Commit()) return 1;
        insert_s += seconds_since(t);
    }

    // The limit: the sqlite3 shell importing the same rows, as CSV, into the same table.
    const std::string csv = peer + "/rows.csv", peer_db = peer + "/peer.sqlite";
    sh("sqlite3 -csv " + quote(db) + " 'select * from records' > " + quote(csv));
    sh("sqlite3 " + quote(db) + " .schema | grep -v sqlite_sequence | sqlite3 " + quote(peer_db));
    t0 = std::chrono::steady_clock::now();
    const int rc = sh("sqlite3 " + quote(peer_db) + " '.import --csv " + csv + " records'");
    const double peer_s = seconds_since(t0);

    std::FILE* p = ::popen(("sqlite3 " + quote(peer_db) + " 'select count(*) from records'").c_str(), "r");
    long peer_rows = 0;
    if (p) {
        if (std::fscanf(p, "%ld", &peer_rows) != 1) peer_rows = 0;
        ::pclose(p);
    }

    const double ours_rps = lines / ours_s, insert_rps = stored / insert_s, peer_rps = peer_rows / peer_s;
    std::printf("log: %d lines, %.0f MB\n", lines, size / 1e6);
    std::printf("ours (read + parse + store): %.2f s, %.0f records/s\n", ours_s, ours_rps);
    std::printf("ours (store only):           %.2f s, %.0f records/s\n", insert_s, insert_rps);
    if (rc == 0 && peer_rows > 0) {
        std::printf("sqlite3 .import of the CSV:  %.2f s, %.0f records/s (%ld rows)\n", peer_s, peer_rps, peer_rows);
        std::printf("ours/peer: %.2f (whole collection), %.2f (store only); target >= 0.5\n", ours_rps / peer_rps,
                    insert_rps / peer_rps);
    } else {
        std::printf("sqlite3 .import failed: peer figure missing\n");
    }
    std::filesystem::remove_all(root);
    return 0;
}
