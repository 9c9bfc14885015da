#pragma once
#include <memory>

#include "include.core/records/proxy_error.hpp"
#include "libs/network_origin/basic_conn.hpp"
#include "libs/network_origin/connector.hpp"

namespace network::origin {

// A plain origin connection: plain HTTP requests and opaque tunnels. Shares the session's socket.
class plain_conn final : public basic_conn<plain_traits> {
public:
    explicit plain_conn(socket_ptr socket) : basic_conn(std::move(socket)) {}

    void shutdown() override;
    bool bytes_waiting() const override;
    void close() override;
    boost::asio::ip::tcp::socket* bare_socket() override;

private:
    friend class basic_conn<plain_traits>;
    // Reads go on after the sending direction is shut down; writes do not.
    void check_write() const {
        if (shut_down_) throw OSTRANY_PROXY_ERROR("socket is shutdown");
    }
};

}  // namespace network::origin
