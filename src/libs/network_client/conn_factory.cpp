#include "libs/network_client/basic_conn.hpp"

namespace network::client {

std::shared_ptr<conn> conn_factory::construct_plain(std::shared_ptr<tcp::socket> socket) {
    return std::make_shared<plain_conn>(std::move(socket));
}

std::shared_ptr<conn> conn_factory::construct_secure(std::shared_ptr<tls_stream> stream) {
    return std::make_shared<secure_conn>(std::move(stream));
}

std::shared_ptr<conn> conn_factory::construct_throttled_plain(std::shared_ptr<tcp::socket> socket,
                                                              std::shared_ptr<network::throttler> throttler,
                                                              std::shared_ptr<boost::asio::steady_timer> timer) {
    auto c = std::make_shared<plain_conn>(std::move(socket));
    c->attach_throttle(std::move(throttler), std::move(timer));
    return c;
}

std::shared_ptr<conn> conn_factory::construct_throttled_secure(std::shared_ptr<tls_stream> stream,
                                                               std::shared_ptr<network::throttler> throttler,
                                                               std::shared_ptr<boost::asio::steady_timer> timer) {
    auto c = std::make_shared<secure_conn>(std::move(stream));
    c->attach_throttle(std::move(throttler), std::move(timer));
    return c;
}

std::shared_ptr<conn> conn_factory::construct_plain(std::shared_ptr<tcp::socket> socket, const tcp::endpoint& remote) {
    return std::make_shared<plain_conn>(std::move(socket), remote);
}

std::shared_ptr<conn> conn_factory::construct_secure(std::shared_ptr<tls_stream> stream, const tcp::endpoint& remote) {
    return std::make_shared<secure_conn>(std::move(stream), remote);
}

std::shared_ptr<conn> conn_factory::construct_throttled_plain(std::shared_ptr<tcp::socket> socket,
                                                              const tcp::endpoint& remote,
                                                              std::shared_ptr<network::throttler> throttler,
                                                              std::shared_ptr<boost::asio::steady_timer> timer) {
    auto c = std::make_shared<plain_conn>(std::move(socket), remote);
    c->attach_throttle(std::move(throttler), std::move(timer));
    return c;
}

std::shared_ptr<conn> conn_factory::construct_throttled_secure(std::shared_ptr<tls_stream> stream,
                                                               const tcp::endpoint& remote,
                                                               std::shared_ptr<network::throttler> throttler,
                                                               std::shared_ptr<boost::asio::steady_timer> timer) {
    auto c = std::make_shared<secure_conn>(std::move(stream), remote);
    c->attach_throttle(std::move(throttler), std::move(timer));
    return c;
}

}  // namespace network::client
