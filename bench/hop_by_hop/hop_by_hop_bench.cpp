// Hop-by-hop removal on a hostile head: 57 KB whose Connection names 6 000 tokens, 300 of them fields
// the head holds. Each head is parsed once; a run times the two removals a forwarded request goes
// through (after the scan, then before the write to the origin) on a fresh copy of its header list,
// the copy timed apart. Prints the median microseconds per head against the 1 ms target.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "libs.core/protocol/factory.hpp"
#include "libs/network_session/road.hpp"

namespace {

using clock_type = std::chrono::steady_clock;
constexpr double target_us = 1000.0;

template <typename T>
inline void keep(T const& value) {
    asm volatile("" : : "r"(&value) : "memory");
}

std::string hostile_head() {
    std::string head = "GET http://a.example/ HTTP/1.1\r\nHost: a.example\r\nConnection: keep-alive";
    for (int i = 0; i < 6000; ++i) head += ", x-h" + std::to_string(i);
    head += "\r\n";
    for (int i = 0; i < 300; i += 1) head += "X-H" + std::to_string(i * 20) + ": v\r\n";
    for (int i = 0; i < 100; ++i) head += "X-Kept-" + std::to_string(i) + ": v\r\n";
    head += "\r\n";
    return head;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    const auto text = hostile_head();
    auto request = std::make_shared<br::request>();
    http::parse_request_headers(request, text);
    const http::headers parsed = request->headers;

    constexpr int runs = 301;
    std::vector<double> removal, copy;
    std::size_t left = 0;
    for (int r = 0; r < runs; ++r) {
        const auto t0 = clock_type::now();
        http::headers h = parsed;
        const auto t1 = clock_type::now();
        network::remove_upgrade_from_connection(h);
        network::remove_hop_by_hop(h, network::connection_tokens::close_and_keep_alive, true);
        const auto t2 = clock_type::now();
        keep(h);
        left = h.size();
        copy.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        removal.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
    }
    const double us = median(removal);
    std::printf("hop-by-hop removal, %zu-byte head, 6000 Connection tokens, %zu fields -> %zu: %.1f us per head "
                "(copy of the list %.1f us), target %.0f us: %s\n",
                text.size(), parsed.size(), left, us, median(copy), target_us, us < target_us ? "met" : "MISSED");
    return 0;
}
