#pragma once
// The one-minute load average the figures were taken under (0 when it cannot be read).
#include <cstdio>

namespace bench {

inline double load_average() {
    double l = 0;
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &l) != 1) l = 0;
        std::fclose(f);
    }
    return l;
}

}  // namespace bench
