#pragma once
// Small helpers the benchmarks share: reading a data file whole, and the load the figures ran under.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace bench {

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The one-minute load average; 0 when it cannot be read.
inline double load_average() {
    double l = 0;
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &l) != 1) l = 0;
        std::fclose(f);
    }
    return l;
}

}  // namespace bench
