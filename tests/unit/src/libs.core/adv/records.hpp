#pragma once
// Requests and responses as the session builds them, for the advanced-rules tests.
#include <memory>
#include <string>

#include "include.core/records/request.hpp"
#include "libs.core/protocol/factory.hpp"

namespace adv::test {

// A head addressed to the proxy: an absolute URL or a CONNECT target. `fields` are extra header lines,
// each ending in CR LF.
inline std::shared_ptr<br::request> proxy_request(const std::string& method, const std::string& target,
                                                  const std::string& fields = "") {
    auto r = std::make_shared<br::request>();
    std::string host = target;
    if (const auto p = host.find("://"); p != std::string::npos) {
        host = host.substr(p + 3);
        host = host.substr(0, host.find_first_of("/?#"));
        if (const auto at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
    }
    http::factory::construct_request(br::proxy_style, method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + fields + "\r\n", r);
    return r;
}

inline std::shared_ptr<br::request> get(const std::string& url, const std::string& fields = "") {
    return proxy_request("GET", url, fields);
}

// A request read inside a tunnel intercepted after "CONNECT <tunnel_host>:<port>".
inline std::shared_ptr<br::request> tunnel_request(const std::string& tunnel_host, const std::string& host_field,
                                                   const std::string& path, const std::string& fields = "") {
    auto r = std::make_shared<br::request>();
    http::factory::construct_request(br::origin_style, "GET " + path + " HTTP/1.1\r\nHost: " + host_field + "\r\n" + fields + "\r\n", r);
    r->tunnel_host = tunnel_host;
    return r;
}

inline std::shared_ptr<br::response> response(int code, const std::string& fields = "") {
    auto r = std::make_shared<br::response>();
    http::factory::construct_response("HTTP/1.1 " + std::to_string(code) + " X\r\n" + fields + "\r\n", r);
    return r;
}

}  // namespace adv::test
