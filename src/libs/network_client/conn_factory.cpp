#include "libs/network_client/basic_conn.hpp"

namespace network::client {

namespace {

template <typename Conn, typename Transport>
std::shared_ptr<conn> throttled(std::shared_ptr<Transport> transport, std::shared_ptr<network::throttler> throttler,
                                std::shared_ptr<boost::asio::steady_timer> timer,
                                const conn_factory::peer_address& remote) {
    auto c = std::make_shared<Conn>(std::move(transport), remote);
    c->attach_throttle(std::move(throttler), std::move(timer));
    return c;
}

}  // namespace

std::shared_ptr<conn> conn_factory::construct_plain(std::shared_ptr<tcp::socket> socket, const peer_address& remote) {
    return std::make_shared<plain_conn>(std::move(socket), remote);
}

std::shared_ptr<conn> conn_factory::construct_secure(std::shared_ptr<tls_stream> stream, const peer_address& remote) {
    return std::make_shared<secure_conn>(std::move(stream), remote);
}

std::shared_ptr<conn> conn_factory::construct_throttled_plain(std::shared_ptr<tcp::socket> socket,
                                                              std::shared_ptr<network::throttler> throttler,
                                                              std::shared_ptr<boost::asio::steady_timer> timer,
                                                              const peer_address& remote) {
    return throttled<plain_conn>(std::move(socket), std::move(throttler), std::move(timer), remote);
}

std::shared_ptr<conn> conn_factory::construct_throttled_secure(std::shared_ptr<tls_stream> stream,
                                                               std::shared_ptr<network::throttler> throttler,
                                                               std::shared_ptr<boost::asio::steady_timer> timer,
                                                               const peer_address& remote) {
    return throttled<secure_conn>(std::move(stream), std::move(throttler), std::move(timer), remote);
}

}  // namespace network::client
