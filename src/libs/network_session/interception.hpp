#pragma once
// Intercepted and failing CONNECT tunnels: the interception decision, the peeking tunnel, the
// decrypted tunnel and the error page served inside TLS.
#include <cstdint>
#include <memory>
#include <string>

#include "libs/network_session/session.hpp"

namespace network {

class decryptor {
public:
    explicit decryptor(std::shared_ptr<network::session> session);
    // Whether the tunnel of this request (normally a CONNECT) is intercepted.
    bool should_decrypt(const br::request& request);

private:
    std::shared_ptr<network::session> session_;
};

enum class peek_reason : std::int32_t { to_none = 0, to_fail = 1, to_decrypt = 2 };

struct peek_info {
    peek_reason reason = peek_reason::to_none;
    std::int32_t code = 0;
    std::string message;
    std::shared_ptr<origin::sconn> origin;
};

class peeking_tunnel : public std::enable_shared_from_this<peeking_tunnel> {
public:
    peeking_tunnel(std::shared_ptr<network::session> session, peek_info info);
    void peek_tunnel();

private:
    std::shared_ptr<network::session> session_;
    peek_info info_;
};

// Answers a tunnel that would be intercepted with 200, then the error page inside TLS.
void decrypt_and_fail_tunnel(const std::shared_ptr<network::session>& session, std::int32_t code,
                             const std::string& message);

}  // namespace network
