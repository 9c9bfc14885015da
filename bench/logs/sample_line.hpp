#pragma once
// One access-log line of the proxy's dialect as the writer emits it (every timing and duration key),
// numbered so that sessions, users, hosts and URLs vary as in real traffic.
#include <cstdio>
#include <string>

namespace bench_logs {

inline std::string line(int i) {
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

}  // namespace bench_logs
