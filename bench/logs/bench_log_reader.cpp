// Access-log reading speed: records per second parsed from a 1-million-line log of the proxy's
// dialect, beside `wc -l` of the same file as the limit of reading lines at all.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "services/traffic/input/reader.hpp"

namespace {

std::string line(int i) {
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "2024-05-06T%02d:%02d:%02d.%06d", (i / 3600) % 24, (i / 60) % 60, i % 60, i % 999999 + 1);
    return std::string(R"({"timestamp":")") + stamp + R"(","thread":4242,"hostname":"gateway-01","session":)" +
           std::to_string(i / 7) + R"(,"flow":{"id":)" + std::to_string(i % 7 + 1) +
           R"(,"style":"proxy","meta":{"user_ip":"10.20.30.)" + std::to_string(i % 250) +
           R"(","user_name":"user)" + std::to_string(i % 97) +
           R"(","auth_package":"local_users_database","origin_ip":"93.184.216.34","proxy_ip":"10.0.0.1","cread":"612","cwritten":"18273","oread":"18000","owritten":"640"},)"
           R"("timings":{"ttfbc":0,"parse":0,"auth":0,"scanc":1,"resolve":3,"endpoints":0,"ttfbo":41,"connect":12,"handshake":0,"imitate":0,"upload":0,"buffering":0,"scano":0,"download":7},)"
           R"("duration":{"ads":0,"prv":0,"cats":1,"apph":0,"appe":0,"iwf":0,"ctiru":0,"cust":0,"protoh":0,"protoe":0,"advh":0,"adve":0,"advo":0,"heu":0,"gsb":0,"ten":0,"yt":0,"geo":0,"cnt":0,"av":0,"lang":0,"htm":0},)"
           R"("request":{"method":"GET","url":"http://www.site)" + std::to_string(i % 5000) +
           R"(.example.com/path/to/resource?id=)" + std::to_string(i) +
           R"(","version":"HTTP/1.1","headers":[{"name":"Host","value":"www.example.com"}],"categories":"1026","app":"","excludes":"0","verdict":{"type":"forward","info":{"param1":"","param2":"","debug":""}},"policy":"default","reason":"default"},)"
           R"("response":{"version":"HTTP/1.1","code":200,"code_str":"OK","headers":[{"name":"Content-Type","value":"text/html"}],"excludes":"0"}}})";
}

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main() {
    const int lines = std::getenv("BENCH_LINES") ? std::atoi(std::getenv("BENCH_LINES")) : 1000000;
    const auto path = std::filesystem::temp_directory_path() / "ostrany-bench-2024-05-06.access.log";
    {
        std::ofstream out(path, std::ios::binary);
        for (int i = 0; i < lines; ++i) out << line(i) << "\r\n";
    }
    const auto size = std::filesystem::file_size(path);

    auto t0 = std::chrono::steady_clock::now();
    const std::string wc = "wc -l < '" + path.string() + "' > /dev/null";
    if (std::system(wc.c_str()) != 0) std::fprintf(stderr, "wc failed\n");
    const double wc_s = seconds_since(t0);

    t0 = std::chrono::steady_clock::now();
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
    std::filesystem::remove(path);

    std::printf("access-log reader: %ld records (%ld failed) of %.0f MB\n", records, failures, size / 1e6);
    std::printf("  ours   : %.3f s, %.0f records/s, %.0f MB/s\n", ours_s, records / ours_s, size / 1e6 / ours_s);
    std::printf("  wc -l  : %.3f s, %.0f lines/s\n", wc_s, lines / wc_s);
    std::printf("  ratio ours/wc time: %.2f (target: at least 1 000 000 records/s)\n", ours_s / wc_s);
    return 0;
}
