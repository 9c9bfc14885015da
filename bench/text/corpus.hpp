#pragma once
#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace bench {

// The HTML pages installed under /usr/share/doc, largest first; none when the folder holds none.
std::vector<std::string> doc_pages();

// About `size` bytes of real HTML: the pages above repeated, or generated markup when there are none.
std::string html_body(std::size_t size);

// The fastest of `runs` timed calls, in seconds.
inline double best_seconds(int runs, const std::function<void()>& f) {
    double best = 1e99;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

}  // namespace bench
