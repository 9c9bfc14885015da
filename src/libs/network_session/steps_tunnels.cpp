#include "libs/network_session/session.hpp"
#include "libs/network_session/steps.hpp"

#include "libs/network_session/interception.hpp"
#include "libs/network_session/tunnel.hpp"

// The steps into the tunnels states: each gives its state the parts it uses.
namespace network::steps {

void start_opaque_tunnel(const session_ptr& s, std::string extra) {
    std::make_shared<opaque_tunnel_starting>(s, s->services(), s->browser(), s->origin(), s->tx())
        ->start(std::move(extra));
}

void peek_tunnel(const session_ptr& s, peek_info info) {
    std::make_shared<peeking_tunnel>(s, s->services(), s->browser(), s->tx(), std::move(info))->peek_tunnel();
}

void reopen_tunnel_origin(const session_ptr& s, std::shared_ptr<origin::sconn> origin, std::function<void()> then) {
    std::make_shared<reopening_tunnel_origin>(s, s->services(), s->origin(), s->tx(), std::move(origin))
        ->start(std::move(then));
}

void decrypt_and_fail_tunnel(const session_ptr& s, std::int32_t code, const std::string& message) {
    OSTRANY_SESSION_DEBUG(s->services(), "decrypt_and_fail_tunnel");
    std::make_shared<replying_with_decrypted_error>(s, s->services())->reply(code, message);
}

void decrypt_tunnel(const session_ptr& s, network::target target, std::shared_ptr<origin::sconn> origin) {
    std::make_shared<decrypted_tunnel>(s, s->services(), s->browser(), s->origin(), s->tx())
        ->start(std::move(target), std::move(origin));
}

void fail_tunnel(const session_ptr& s, const std::string& host, std::int32_t code, const std::string& message) {
    std::make_shared<failed_tunnel>(s, s->services(), s->browser(), s->origin(), s->tx())
        ->fail_tunnel(host, code, message);
}

}  // namespace network::steps
