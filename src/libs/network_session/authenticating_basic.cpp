// Provisional: stands in until this state is built; the request gets a 503 page.
#include "libs/network_session/authentication.hpp"
#include "libs/network_session/states.hpp"

namespace network {

namespace {
void not_yet(const std::shared_ptr<network::session>& s) {
    fail_plain_request(s, 503, "The proxy does not forward requests yet.");
}
}  // namespace


std::pair<std::string, std::string> parse_credentials(const br::request&) { return {}; }
void switch_policy(const std::shared_ptr<network::session>&) {}
authenticating_basic::authenticating_basic(std::shared_ptr<network::session> session) : session_(std::move(session)) {}
void authenticating_basic::authenticate(std::string) { not_yet(session_); }
authenticating_labels::authenticating_labels(std::shared_ptr<network::session> session) : session_(std::move(session)) {}
void authenticating_labels::authenticate(std::string) { not_yet(session_); }

}  // namespace network
