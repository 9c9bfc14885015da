// Access-log reading speed: records per second parsed from a 1-million-line log of the proxy's
// dialect, beside `wc -l` of the same file as the limit of reading lines at all.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "bench/logs/sample_line.hpp"
#include "services/traffic/input/reader.hpp"

namespace {


double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Resident memory of this process, now and at its peak, in MiB (VmRSS, VmHWM).
std::pair<double, double> resident_mib() {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    double now = 0, peak = 0;
    if (!f) return {now, peak};
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
        long kib = 0;
        if (std::sscanf(line, "VmRSS: %ld", &kib) == 1) now = kib / 1024.0;
        if (std::sscanf(line, "VmHWM: %ld", &kib) == 1) peak = kib / 1024.0;
    }
    std::fclose(f);
    return {now, peak};
}

// CPU seconds of this thread: moves less than wall time on a loaded machine.
double thread_cpu_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

int main() {
    const int lines = std::getenv("BENCH_LINES") ? std::atoi(std::getenv("BENCH_LINES")) : 1000000;
    const auto path = std::filesystem::temp_directory_path() / "ostrany-bench-2024-05-06.access.log";
    {
        std::ofstream out(path, std::ios::binary);
        for (int i = 0; i < lines; ++i) out << bench_logs::line(i) << "\r\n";
    }
    const auto size = std::filesystem::file_size(path);

    auto t0 = std::chrono::steady_clock::now();
    const std::string wc = "wc -l < '" + path.string() + "' > /dev/null";
    if (std::system(wc.c_str()) != 0) std::fprintf(stderr, "wc failed\n");
    const double wc_s = seconds_since(t0);

    const auto before = resident_mib();
    t0 = std::chrono::steady_clock::now();
    const double cpu0 = thread_cpu_seconds();
    std::unique_ptr<input::Reader> reader;
    if (auto e = input::ConstructSequential(path.string(), "ofx", reader)) {
        std::fprintf(stderr, "%s\n", e.text().c_str());
        return 1;
    }
    input::Record r;
    bool parse_failure = false;
    long records = 0, failures = 0;
    while (true) {
        const auto e = reader->Next(r, parse_failure);
        if (e.is(input::ErrEOF())) break;
        if (e) { ++failures; continue; }
        ++records;
    }
    const double ours_s = seconds_since(t0);
    const double ours_cpu = thread_cpu_seconds() - cpu0;
    const auto after = resident_mib();
    std::filesystem::remove(path);

    std::printf("access-log reader: %ld records (%ld failed) of %.0f MB\n", records, failures, size / 1e6);
    std::printf("  ours   : %.3f s, %.0f records/s, %.0f MB/s; %.3f CPU s, %.0f records per CPU second\n", ours_s,
                records / ours_s, size / 1e6 / ours_s, ours_cpu, records / ours_cpu);
    std::printf("  memory : resident %.1f MiB before reading, %.1f MiB after, peak %.1f MiB\n", before.first,
                after.first, after.second);
    std::printf("  wc -l  : %.3f s, %.0f lines/s\n", wc_s, lines / wc_s);
    std::printf("  ratio ours/wc time: %.2f (target: at least 1 000 000 records/s)\n", ours_s / wc_s);
    return 0;
}
