#include "libs.core/flt/request_host.hpp"

#include "libs.core/protocol/target.hpp"

namespace flt {

std::string request_host(const br::request& request) {
    if (request.tunnel_host.empty()) return http::get_host(request);
    std::string host = request.tunnel_host;
    for (char& c : host)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return host;
}

}  // namespace flt
