// Provisional: stands in until this state is built; the request gets a 503 page.
#include "libs/network_session/interception.hpp"
#include "libs/network_session/states.hpp"

namespace network {

namespace {
void not_yet(const std::shared_ptr<network::session>& s) {
    fail_plain_request(s, 503, "The proxy does not forward requests yet.");
}
}  // namespace


peeking_tunnel::peeking_tunnel(std::shared_ptr<network::session> session, peek_info info) : session_(std::move(session)), info_(std::move(info)) {}
void peeking_tunnel::peek_tunnel() { not_yet(session_); }
void decrypt_and_fail_tunnel(const std::shared_ptr<network::session>& session, std::int32_t code, const std::string& message) {
    fail_plain_request(session, code, message);
}

}  // namespace network
