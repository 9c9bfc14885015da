#include "libs/network_session/authentication.hpp"
#include "libs/network_session/processor.hpp"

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

void switch_policy(const std::shared_ptr<network::session>& s, std::function<void()> next) {
    // Chosen again in the transaction's own generation for the authenticated identity, whatever the
    // previous choice was: a processor is never carried over from another generation.
    OSTRANY_SESSION_DEBUG(s, "choosing the policy for the authenticated user " + s->flow.meta.user_name);
    choose_policy(s, s->flow.generation, std::move(next));
}

}  // namespace network
