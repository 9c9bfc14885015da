#include "libs/network_session/interception.hpp"
#include "libs/network_session/states.hpp"

namespace network {



decryptor::decryptor(std::shared_ptr<network::session> session) : session_(std::move(session)) {
    if (!session_) throw proxy_error("session is null");
}
// Provisional: no tunnel is intercepted yet.
bool decryptor::should_decrypt(const br::request&) { return false; }

}  // namespace network
