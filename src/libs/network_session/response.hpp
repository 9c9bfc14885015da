#pragma once
// The response side of a transaction: waiting for and parsing the origin's answer, reading its body,
// the response scan, the forwarders and the body pumps.
#include <memory>
#include <string>

#include "libs/network_session/session.hpp"

namespace network {

class waiting_for_response : public std::enable_shared_from_this<waiting_for_response> {
public:
    explicit waiting_for_response(std::shared_ptr<network::session> session);
    void start();

private:
    std::shared_ptr<network::session> session_;
};

}  // namespace network
