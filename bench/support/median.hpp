#pragma once
// The median over rounds of the mean time per call, in nanoseconds: one slow round (another process
// took the core) does not move it.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

namespace bench {

template <typename F>
double median_ns(std::size_t calls, F&& f, int rounds = 41) {
    std::vector<double> means;
    for (int r = 0; r < rounds; ++r) {
        const auto t = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < calls; ++i) f(i);
        means.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t).count() / calls);
    }
    std::nth_element(means.begin(), means.begin() + means.size() / 2, means.end());
    return means[means.size() / 2];
}

}  // namespace bench
