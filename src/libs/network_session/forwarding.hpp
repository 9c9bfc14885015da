#pragma once
// The request side of a transaction after the origin is connected: request bodies, the message
// builders and the request forwarder.
#include <memory>
#include <string>

#include "libs/network_session/session.hpp"

namespace network {

class reading_request_body : public std::enable_shared_from_this<reading_request_body> {
public:
    explicit reading_request_body(std::shared_ptr<network::session> session);
    void read_body(std::string extra);

private:
    std::shared_ptr<network::session> session_;
};

}  // namespace network
