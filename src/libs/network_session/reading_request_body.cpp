// Provisional: stands in until this state is built; the request gets a 503 page.
#include "libs/network_session/forwarding.hpp"
#include "libs/network_session/states.hpp"

namespace network {

namespace {
void not_yet(const std::shared_ptr<network::session>& s) {
    fail_plain_request(s, 503, "The proxy does not forward requests yet.");
}
}  // namespace


reading_request_body::reading_request_body(std::shared_ptr<network::session> session) : session_(std::move(session)) {}
void reading_request_body::read_body(std::string) { not_yet(session_); }

}  // namespace network
