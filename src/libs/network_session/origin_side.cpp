#include "libs/network_session/origin_side.hpp"

#include "libs/network_origin/connector.hpp"

namespace network {

origin_side::origin_side(const session_services& services) : services_(services) {}

origin_side::~origin_side() { drop(); }

void origin_side::connected(std::shared_ptr<origin::conn> conn, network::target target) {
    if (conn_ && conn_ != conn) drop();
    conn_ = std::move(conn);
    target_ = std::move(target);
}

void origin_side::aim(network::target target) { target_ = std::move(target); }

void origin_side::drop() {
    watch.reset();
    answered_.reset();
    if (conn_) conn_->close();
    conn_.reset();
}

}  // namespace network
