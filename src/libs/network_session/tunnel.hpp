#pragma once
// The opaque tunnel of a CONNECT that is not intercepted: the 200 answer, then bytes both ways.
#include <memory>
#include <string>

#include "libs/network_session/session.hpp"

namespace network {

class opaque_tunnel_starting : public std::enable_shared_from_this<opaque_tunnel_starting> {
public:
    explicit opaque_tunnel_starting(std::shared_ptr<network::session> session);
    void start(std::string extra);

private:
    std::shared_ptr<network::session> session_;
};

}  // namespace network
