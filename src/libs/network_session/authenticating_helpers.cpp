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

void switch_policy(const std::shared_ptr<network::session>& s) {
    const auto& meta = s->flow.meta;
    auto chosen = select_policy(s->filter, meta.user_ip, meta.user_name);
    if (s->policy && s->policy->get_name() == chosen->get_name()) {
        // The current processor may hold state for this connection: keep it.
        OSTRANY_SESSION_DEBUG(s, "no policy switching  is needed, it remains " + s->policy->get_name());
        return;
    }
    OSTRANY_SESSION_DEBUG(s, "switching policy to " + chosen->get_name());
    s->policy = std::move(chosen);
}

}  // namespace network
