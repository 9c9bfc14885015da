#pragma once
// The session's transports, named without Asio's TLS headers: only the connection classes and the
// few states that run a handshake themselves include those.
#include <boost/asio/ip/tcp.hpp>

#include "platform/tls_names.hpp"

namespace network {

using tcp_socket = boost::asio::ip::tcp::socket;
using tls_stream = boost::asio::ssl::stream<tcp_socket>;

}  // namespace network
