// Provisional: stands in until this state is built; the request gets a 503 page.
#include "libs/network_session/road.hpp"
#include "libs/network_session/states.hpp"

namespace network {

namespace {
void not_yet(const std::shared_ptr<network::session>& s) {
    fail_plain_request(s, 503, "The proxy does not forward requests yet.");
}
}  // namespace


check_if_authentication_required::check_if_authentication_required(std::shared_ptr<network::session> session) : session_(std::move(session)) {}
void check_if_authentication_required::check(std::string) { not_yet(session_); }
authenticating_request::authenticating_request(std::shared_ptr<network::session> session) : session_(std::move(session)) {}
void authenticating_request::authenticate(auth_mode, std::string) { not_yet(session_); }
check_if_origin_connect_needed::check_if_origin_connect_needed(std::shared_ptr<network::session> session) : session_(std::move(session)) {}
void check_if_origin_connect_needed::connect(std::string) { not_yet(session_); }

}  // namespace network
