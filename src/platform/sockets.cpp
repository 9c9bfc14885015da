#include "platform/sockets.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/socket_ops.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/version.hpp>

// The state bits set below are Asio's own (detail/socket_ops.hpp), as is the epoll reactor's state of a
// socket: a new Asio version is checked against them before this bound moves.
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
    static auto* reactor_data(tcp::socket& s) { return (s.*(&socket_state::impl_)).get_implementation().reactor_data_; }
};

#if defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT) && !defined(BOOST_ASIO_HAS_IOCP)
#define OSTRANY_EPOLL_REACTOR 1
using boost::asio::detail::epoll_reactor;
using reactor_state = epoll_reactor::descriptor_state;

// The reactor's "try first" flags and the lock over them are private members of its per-socket state. An
// explicit instantiation may name private members (access is not checked there): one hands out
// pointers to the two.
template <typename Tag, typename Tag::type Member>
struct member_of {
    friend typename Tag::type pointer(Tag) { return Member; }
};
struct try_first_tag {
    using type = bool (reactor_state::*)[epoll_reactor::max_ops];
    friend type pointer(try_first_tag);
};
struct lock_tag {
    using type = boost::asio::detail::conditionally_enabled_mutex reactor_state::*;
    friend type pointer(lock_tag);
};
template struct member_of<try_first_tag, &reactor_state::try_speculative_>;
template struct member_of<lock_tag, &reactor_state::mutex_>;

// Runs `f` on the socket's read flag under the reactor's lock; nothing for a closed socket.
template <typename F>
void with_read_flag(tcp::socket& s, F f) noexcept {
    if (!s.is_open()) return;
    reactor_state* state = socket_state::reactor_data(s);
    if (state == nullptr) return;
    auto& lock = state->*pointer(lock_tag{});
    lock.lock();
    f((state->*pointer(try_first_tag{}))[epoll_reactor::read_op]);
    lock.unlock();
}
#endif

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

void next_read_waits(tcp::socket& s) noexcept {
#ifdef OSTRANY_EPOLL_REACTOR
    with_read_flag(s, [](bool& try_first) { try_first = false; });
#else
    (void)s;
#endif
}

bool next_read_tries(tcp::socket& s) noexcept {
    bool tries = true;
#ifdef OSTRANY_EPOLL_REACTOR
    with_read_flag(s, [&](bool& try_first) { tries = try_first; });
#else
    (void)s;
#endif
    return tries;
}

boost::system::error_code connect_result(tcp::socket& s) {
    if (!s.is_open()) return {};
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(s.native_handle(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) return last_error();
    return {error, boost::asio::error::get_system_category()};
}

bool still_connecting(tcp::socket& s) {
    if (!s.is_open()) return false;
    pollfd p{};
    p.fd = s.native_handle();
    p.events = POLLOUT;
    // A connect that ended, either way, leaves the socket writable or in error.
    return ::poll(&p, 1, 0) == 0;
}

bool connect_ended(tcp::socket& s, boost::system::error_code& result) {
    result = {};
    if (!s.is_open()) return true;
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(s.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
        size < static_cast<socklen_t>(sizeof info.tcpi_state)) {
        if (still_connecting(s)) return false;
        result = connect_result(s);
        return true;
    }
    if (info.tcpi_state == TCP_SYN_SENT) return false;
    // Established (or already past it, with the origin's bytes or end waiting): nothing to read. A
    // refused or timed-out connect leaves the socket closed with its error.
    if (info.tcpi_state == TCP_CLOSE) result = connect_result(s);
    return true;
}

boost::system::error_code open_nonblocking(tcp::socket& into, const tcp& protocol) {
    if (into.is_open()) return boost::asio::error::already_open;
    const int fd = ::socket(protocol.family(), protocol.type() | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol.protocol());
    if (fd < 0) return last_error();
    return adopt(into, protocol, fd);
}

}  // namespace platform
