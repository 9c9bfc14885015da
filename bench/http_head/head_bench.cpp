// The head parser against Boost.Beast's request_parser / response_parser over the same three heads:
// a curl request, a browser request and a web server's response. Both sides build an owned record
// of the head (ours: br::request / br::response with their header list; Beast: its message with
// basic_fields) from a fresh object each time, on the core the program runs on. Prints the median
// ns per head and the ratio ours/Beast.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>

#include "libs.core/protocol/factory.hpp"

namespace {

namespace beast_http = boost::beast::http;

// 133 bytes
constexpr std::string_view curl_head =
    "GET http://example.com/index.html HTTP/1.1\r\n"
    "Host: example.com\r\n"
    "User-Agent: curl/7.88.1\r\n"
    "Accept: */*\r\n"
    "Proxy-Connection: Keep-Alive\r\n"
    "\r\n";
// 836 bytes
constexpr std::string_view browser_head =
    "GET https://www.example.com/articles/2026/12/index.html?ref=home HTTP/1.1\r\n"
    "Host: www.example.com\r\n"
    "Connection: keep-alive\r\n"
    "sec-ch-ua: \"Chromium\";v=\"131\", \"Not_A Brand\";v=\"24\", \"Google Chrome\";v=\"131\"\r\n"
    "sec-ch-ua-mobile: ?0\r\n"
    "sec-ch-ua-platform: \"Windows\"\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "User-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 Safari/537.36\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;q=0.8,application/signed-exchange;v=b3;q=0.7\r\n"
    "Sec-Fetch-Site: same-origin\r\n"
    "Sec-Fetch-Mode: navigate\r\n"
    "Sec-Fetch-User: ?1\r\n"
    "Sec-Fetch-Dest: document\r\n"
    "Referer: https://www.example.com/\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Accept-Language: en-US,en;q=0.9\r\n"
    "Cookie: session=3f9a1c2b7d4e4b8f9a0c1d2e3f4a5b6c; theme=dark; consent=1234\r\n"
    "\r\n";
// 412 bytes
constexpr std::string_view response_head =
    "HTTP/1.1 200 OK\r\n"
    "Server: nginx\r\n"
    "Date: Wed, 16 Dec 2026 01:30:00 GMT\r\n"
    "Content-Type: text/html; charset=utf-8\r\n"
    "Content-Length: 48213\r\n"
    "Last-Modified: Tue, 15 Dec 2026 18:02:11 GMT\r\n"
    "Connection: keep-alive\r\n"
    "ETag: \"6760f9a3-bc55\"\r\n"
    "Cache-Control: max-age=6\r\n"
    "Expires: Wed, 16 Dec 2026 01:40:00 GMT\r\n"
    "Vary: Accept-Encoding\r\n"
    "X-Frame-Options: SAMEORIGIN\r\n"
    "Strict-Transport-Security: max-age=31536000\r\n"
    "Accept-Ranges: bytes\r\n"
    "\r\n";

template <typename T>
inline void keep(T const& value) {
    asm volatile("" : : "r"(&value) : "memory");
}

bool ours_request(std::string_view head) {
    auto r = std::make_shared<br::request>();
    http::parse_request_headers(r, head);
    keep(r);
    return r->headers.size() > 0;
}

bool ours_response(std::string_view head) {
    auto r = std::make_shared<br::response>();
    http::parse_response_headers(r, head);
    keep(r);
    return r->headers.size() > 0;
}

bool beast_request(std::string_view head) {
    beast_http::request_parser<beast_http::empty_body> p;
    boost::beast::error_code ec;
    p.put(boost::asio::buffer(head.data(), head.size()), ec);
    keep(p);
    return !ec && p.is_header_done();
}

bool beast_response(std::string_view head) {
    beast_http::response_parser<beast_http::empty_body> p;
    boost::beast::error_code ec;
    p.put(boost::asio::buffer(head.data(), head.size()), ec);
    keep(p);
    return !ec && p.is_header_done();
}

// Mean time per call over one block of calls, in nanoseconds; negative when a parse failed.
double block(bool (*f)(std::string_view), std::string_view head) {
    constexpr int calls = 20000;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i)
        if (!f(head)) return -1;
    const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    return took.count() / calls;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Blocks of both sides alternate, so a change in the machine's load touches both alike.
void compare(bool (*ours)(std::string_view), bool (*peer)(std::string_view), std::string_view head, double& ours_ns,
             double& peer_ns) {
    constexpr int rounds = 31;
    block(ours, head);  // warm-up: caches and the allocator
    block(peer, head);
    std::vector<double> a, b;
    for (int r = 0; r < rounds; ++r) {
        a.push_back(block(ours, head));
        b.push_back(block(peer, head));
        if (a.back() < 0 || b.back() < 0) {
            ours_ns = peer_ns = -1;
            return;
        }
    }
    ours_ns = median(a);
    peer_ns = median(b);
}

}  // namespace

int main() {
    struct row {
        const char* name;
        std::string_view head;
        bool (*ours)(std::string_view);
        bool (*peer)(std::string_view);
    };
    const row rows[] = {
        {"curl request", curl_head, ours_request, beast_request},
        {"browser request", browser_head, ours_request, beast_request},
        {"server response", response_head, ours_response, beast_response},
    };
    std::printf("%-16s %6s %12s %12s %10s\n", "head", "bytes", "ours ns", "beast ns", "ours/beast");
    int status = 0;
    for (const auto& r : rows) {
        double ours = 0, peer = 0;
        compare(r.ours, r.peer, r.head, ours, peer);
        if (ours < 0 || peer < 0) {
            std::printf("%-16s failed to parse\n", r.name);
            status = 1;
            continue;
        }
        std::printf("%-16s %6zu %12.0f %12.0f %10.2f\n", r.name, r.head.size(), ours, peer, ours / peer);
    }
    return status;
}
