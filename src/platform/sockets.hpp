#pragma once
// TCP sockets made non-blocking by the system call that creates them (accept4, socket with
// SOCK_NONBLOCK), then handed to Asio already marked non-blocking: Asio would otherwise switch each
// one with an ioctl at its first asynchronous operation. An accepted socket also brings its peer's
// address, which spares the getpeername a session would make.
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace platform {

// Takes one connection from the listen queue of `from` into the closed socket `into`; `peer` is its
// remote address. Would-block (or try-again) when the queue is empty.
boost::system::error_code accept_nonblocking(boost::asio::ip::tcp::acceptor& from, boost::asio::ip::tcp::socket& into,
                                             boost::asio::ip::tcp::endpoint& peer);

// Opens the closed socket `into` for `protocol`, non-blocking and closed on exec.
boost::system::error_code open_nonblocking(boost::asio::ip::tcp::socket& into, const boost::asio::ip::tcp& protocol);

}  // namespace platform
