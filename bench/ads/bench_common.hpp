#pragma once
// Small helpers shared by the ad-blocking benchmarks.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace bench_ads {

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string testdata(const char* rel) { return std::string(OSTRANY_TESTDATA_DIR) + "/" + rel; }

// Resident set size of this process in KiB (VmRSS of /proc/self/status).
inline long rss_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace bench_ads
