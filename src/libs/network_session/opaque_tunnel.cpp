// Provisional: stands in until this state is built; the request gets a 503 page.
#include "libs/network_session/tunnel.hpp"
#include "libs/network_session/states.hpp"

namespace network {

namespace {
void not_yet(const std::shared_ptr<network::session>& s) {
    fail_plain_request(s, 503, "The proxy does not forward requests yet.");
}
}  // namespace


opaque_tunnel_starting::opaque_tunnel_starting(std::shared_ptr<network::session> session) : session_(std::move(session)) {}
void opaque_tunnel_starting::start(std::string) { not_yet(session_); }

}  // namespace network
