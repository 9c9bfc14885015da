// Provisional: stands in until this state is built; the request gets a 503 page.
#include "libs/network_session/authentication.hpp"
#include "libs/network_session/states.hpp"

namespace network {

namespace {
void not_yet(const std::shared_ptr<network::session>& s) {
    fail_plain_request(s, 503, "The proxy does not forward requests yet.");
}
}  // namespace


authenticating_negotiate::authenticating_negotiate(std::shared_ptr<network::session> session) : session_(std::move(session)) {}
void authenticating_negotiate::authenticate(std::string) { not_yet(session_); }

}  // namespace network
