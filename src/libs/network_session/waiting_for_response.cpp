// Provisional: stands in until this state is built; the request gets a 503 page.
#include "libs/network_session/response.hpp"
#include "libs/network_session/states.hpp"

namespace network {

namespace {
void not_yet(const std::shared_ptr<network::session>& s) {
    fail_plain_request(s, 503, "The proxy does not forward requests yet.");
}
}  // namespace


waiting_for_response::waiting_for_response(std::shared_ptr<network::session> session) : session_(std::move(session)) {}
void waiting_for_response::start() { not_yet(session_); }

}  // namespace network
