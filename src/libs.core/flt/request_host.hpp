#pragma once
// The host the filters judge: inside an intercepted tunnel the CONNECT host, whatever Host the inner
// request names (a tunnel opened to a blocked site stays blocked); otherwise http::get_host.
#include <memory>
#include <string>

#include "include.core/records/request.hpp"
#include "libs.core/protocol/target.hpp"

namespace flt {

inline std::string request_host(const br::request& request) {
    return request.tunnel_host.empty() ? http::get_host(request) : request.tunnel_host;
}

inline std::string request_host(const std::shared_ptr<br::request>& request) {
    return request ? request_host(*request) : std::string();
}

}  // namespace flt
