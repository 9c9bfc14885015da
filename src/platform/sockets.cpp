#include "platform/sockets.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/detail/socket_ops.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/version.hpp>

// The state bits set below are Asio's own (detail/socket_ops.hpp): a new Asio version is checked
// against them before this bound moves.
static_assert(BOOST_ASIO_VERSION >= 101800 && BOOST_ASIO_VERSION < 103200,
              "check the socket state bits of this Asio version");

namespace platform {

namespace {

using tcp = boost::asio::ip::tcp;
namespace ops = boost::asio::detail::socket_ops;

// Asio keeps what it knows of a socket (non-blocking already, maybe shared with a duplicate
// descriptor) in its implementation, a protected member of the socket classes; a pointer to that
// member formed through a derived class reaches it on any socket.
struct socket_state : tcp::socket {
    static ops::state_type& of(tcp::socket& s) { return (s.*(&socket_state::impl_)).get_implementation().state_; }
};

boost::system::error_code last_error() {
    return {errno, boost::asio::error::get_system_category()};
}

boost::system::error_code adopt(tcp::socket& into, const tcp& protocol, int fd) {
    boost::system::error_code ec;
    into.assign(protocol, fd, ec);
    if (ec) {
        ::close(fd);
        return ec;
    }
    auto& state = socket_state::of(into);
    // Non-blocking since it was made, so Asio needs no ioctl for it. And this process made the
    // descriptor and shares it with none: closing it takes it out of the reactor's epoll set, as with
    // a socket Asio opened itself, without the EPOLL_CTL_DEL Asio makes for an adopted one.
    state = static_cast<ops::state_type>((state | ops::internal_non_blocking) & ~ops::possible_dup);
    return ec;
}

}  // namespace

boost::system::error_code accept_nonblocking(tcp::acceptor& from, tcp::socket& into, tcp::endpoint& peer) {
    if (into.is_open()) return boost::asio::error::already_open;
    for (;;) {
        socklen_t size = static_cast<socklen_t>(peer.capacity());
        const int fd = ::accept4(from.native_handle(), peer.data(), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            peer.resize(size);
            return adopt(into, peer.protocol(), fd);
        }
        // A connection reset while it waited in the queue: the next one is taken, as Asio does.
        if (errno == ECONNABORTED || errno == EPROTO) continue;
        return last_error();
    }
}

boost::system::error_code connect_result(tcp::socket& s) {
    if (!s.is_open()) return {};
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(s.native_handle(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) return last_error();
    return {error, boost::asio::error::get_system_category()};
}

boost::system::error_code open_nonblocking(tcp::socket& into, const tcp& protocol) {
    if (into.is_open()) return boost::asio::error::already_open;
    const int fd = ::socket(protocol.family(), protocol.type() | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol.protocol());
    if (fd < 0) return last_error();
    return adopt(into, protocol, fd);
}

}  // namespace platform
