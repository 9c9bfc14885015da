#include "libs/network_session/authentication.hpp"

namespace network {

std::pair<std::string, std::string> parse_credentials(const br::request& request) {
    std::pair<std::string, std::string> credentials;
    const std::string* value = request.headers.find("Proxy-Authorization");
    if (!value || value->empty()) return credentials;
    const auto space = value->find(' ');
    // A bare scheme name carries nothing to verify.
    if (space == std::string::npos) return credentials;
    credentials.first = value->substr(0, space);
    credentials.second = value->substr(space + 1);
    return credentials;
}

void remove_proxy_authorization(br::request& request) { request.headers.remove("Proxy-Authorization"); }

}  // namespace network
