#pragma once
// Calls per second in all when `threads` threads each make `rounds` passes over the same questions.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>
#include <vector>

namespace bench {

template <typename Q, typename F>
double calls_per_second(unsigned threads, int rounds, const std::vector<Q>& questions, F&& f) {
    std::atomic<std::size_t> sink{0};
    std::vector<std::thread> pool;
    const auto start = std::chrono::steady_clock::now();
    for (unsigned i = 0; i < threads; ++i)
        pool.emplace_back([&] {
            std::size_t n = 0;
            for (int r = 0; r < rounds; ++r)
                for (const auto& q : questions) n += f(q);
            sink += n;  // kept, so the calls cannot be dropped
        });
    for (auto& t : pool) t.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return static_cast<double>(rounds) * threads * questions.size() / seconds + (sink.load() == ~std::size_t(0) ? 1 : 0);
}

}  // namespace bench
