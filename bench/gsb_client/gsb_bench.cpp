// bench_gsb_client [misses]: median time of a cache hit with 100 000 cached URLs, and of a miss (one
// exchange on a new connection) against a loopback stand-in of the lookup service that answers at
// once, ours against libcurl posting the same request on a new connection, in alternating rounds.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bench/support/stand_in.hpp"
#include "libs.core/gsb/checker.hpp"

namespace {

using steady = std::chrono::steady_clock;

const std::string answer =
    "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nContent-Length: 13\r\n\r\n{\"safe\":true}";


double median_us(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

}  // namespace

int main(int argc, char** argv) {
    const int misses = argc > 1 ? std::atoi(argv[1]) : 2000;
    bench::stand_in fake(answer);

    // Hits: fill the cache through real exchanges, then ask again.
    constexpr int cached = 100000;
    auto checker = gsb::factory::create("127.0.0.1", fake.port, 3600);
    std::vector<std::string> urls;
    urls.reserve(cached);
    for (int i = 0; i < cached; ++i) urls.push_back("http://host" + std::to_string(i) + ".example/path?q=" + std::to_string(i * 7));
    for (const auto& u : urls)
        if (!checker->check(u).error.empty()) {
            std::fprintf(stderr, "exchange failed while filling the cache\n");
            return 1;
        }
    std::vector<double> hits;
    hits.reserve(200000);
    for (int round = 0; round < 2; ++round)
        for (int i = 0; i < cached; ++i) {
            // The request's URL is at hand when the filter asks: only the look-up is timed.
            const std::string u = urls[(static_cast<std::size_t>(i) * 7919) % cached];
            const auto t0 = steady::now();
            const auto r = checker->check(u);
            const auto t1 = steady::now();
            if (!r.error.empty()) return 1;
            hits.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        }
    std::printf("cache hit with %d cached URLs: median %.3f us (target <= 1 us)\n", cached, median_us(hits));

    // Misses, alternating ours and libcurl's, each with a fresh connection.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const std::string curl_url = "http://127.0.0.1:" + std::to_string(fake.port) + "/check/request";
    std::vector<double> ours, theirs;
    gsb::daemon_client client("127.0.0.1", fake.port);
    for (int i = 0; i < misses; ++i) {
        const std::string url = "http://miss" + std::to_string(i) + ".example/";
        gsb::check_result r;
        auto t0 = steady::now();
        const bool ok = client.check(url, r);
        auto t1 = steady::now();
        if (!ok) {
            std::fprintf(stderr, "our exchange failed: %s\n", r.error.c_str());
            return 1;
        }
        ours.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());

        const auto body = gsb::make_request_body(url);
        t0 = steady::now();
        CURL* h = curl_easy_init();
        curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
        curl_easy_setopt(h, CURLOPT_URL, curl_url.c_str());
        curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_0);
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
        curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
        const auto rc = curl_easy_perform(h);
        curl_slist_free_all(headers);
        curl_easy_cleanup(h);
        t1 = steady::now();
        if (rc != CURLE_OK) {
            std::fprintf(stderr, "libcurl failed: %s\n", curl_easy_strerror(rc));
            return 1;
        }
        theirs.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    const double a = median_us(ours), b = median_us(theirs);
    std::printf("miss (new connection, %d each): ours median %.1f us, libcurl %.1f us, ours/libcurl %.2f (target <= 1.0)\n",
                misses, a, b, a / b);
    curl_global_cleanup();
    return 0;
}
