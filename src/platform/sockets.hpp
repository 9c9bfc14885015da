#pragma once
// TCP sockets made non-blocking by the system call that creates them (accept4, socket with
// SOCK_NONBLOCK), then handed to Asio already marked non-blocking: Asio would otherwise switch each
// one with an ioctl at its first asynchronous operation. An accepted socket also brings its peer's
// address, which spares the getpeername a session would make.
#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

namespace platform {

// Takes one connection from the listen queue of `from` into the closed socket `into`; `peer` is its
// remote address. Would-block (or try-again) when the queue is empty.
boost::system::error_code accept_nonblocking(boost::asio::ip::tcp::acceptor& from, boost::asio::ip::tcp::socket& into,
                                             boost::asio::ip::tcp::endpoint& peer);

// Opens the closed socket `into` for `protocol`, non-blocking and closed on exec.
boost::system::error_code open_nonblocking(boost::asio::ip::tcp::socket& into, const boost::asio::ip::tcp& protocol);

// How the connect of `s`, now writable, ended. A socket closed since succeeded as far as the
// connect goes: its closer knows why it went.
boost::system::error_code connect_result(boost::asio::ip::tcp::socket& s);

// True while the connect of the open socket `s` is still under way: the reactor may report an
// edge-triggered socket ready that is not (a hang-up it saw before the connect began), and a socket
// still connecting has no error to read yet.
bool still_connecting(boost::asio::ip::tcp::socket& s);

// still_connecting and connect_result in one look at the socket (a single system call when the
// connect has succeeded): true while the connect is under way, else false and `result` is set.
bool connect_ended(boost::asio::ip::tcp::socket& s, boost::system::error_code& result);

// Asio's reactor registers a socket once, edge-triggered, so before it queues a read it tries the socket
// (a receive that mostly fails with would-block) unless nothing was reported since a read found it
// empty, and a plain wait re-arms the registration (an epoll_ctl). After this call the next read of the
// open socket `s` is queued as it is, without a system call, until the reactor next reports the socket
// ready. Only for a caller that looks at the socket itself before it relies on what that read saw (or
// did not see): bytes, or the end, that came before the call are reported by no one.
void next_read_waits(boost::asio::ip::tcp::socket& s) noexcept;
// Whether the next read of `s` tries the socket first (true where the reactor is not the epoll one).
bool next_read_tries(boost::asio::ip::tcp::socket& s) noexcept;

namespace detail {

template <typename Handler>
void wait_connected(const std::shared_ptr<boost::asio::ip::tcp::socket>& s, Handler done) {
    s->async_wait(boost::asio::ip::tcp::socket::wait_write,
                  [s, done = std::move(done)](const boost::system::error_code& waited) mutable {
                      if (waited) {
                          done(waited);
                          return;
                      }
                      boost::system::error_code result;
                      if (!connect_ended(*s, result)) {
                          wait_connected(s, std::move(done));
                          return;
                      }
                      done(result);
                  });
}

}  // namespace detail

// Connects the open socket `s` to `to` and calls `done` with the result on the socket's executor, as
// async_connect does. A socket opened by open_nonblocking connects here: the end of the connect is
// read from the connection's own state, at once and then each time the socket turns writable (a
// wake-up for a socket still connecting waits again). True when the connect had ended by the time
// it returns, its result posted already.
template <typename Handler>
bool async_connect_nonblocking(const std::shared_ptr<boost::asio::ip::tcp::socket>& s,
                               const boost::asio::ip::tcp::endpoint& to, Handler done) {
    if (!s->native_non_blocking()) {
        s->async_connect(to, std::move(done));
        return false;
    }
    boost::system::error_code ec;
    if (::connect(s->native_handle(), to.data(), static_cast<socklen_t>(to.size())) != 0) {
        const int e = errno;
        if (e != EINPROGRESS && e != EAGAIN) {
            ec.assign(e, boost::asio::error::get_system_category());
        } else if (!connect_ended(*s, ec)) {
            // Over loopback (and to a near origin) the handshake has mostly completed inside the call,
            // and the end is posted at once: no wait is registered for the socket turning writable.
            detail::wait_connected(s, std::move(done));
            return false;
        }
    }
    boost::asio::post(s->get_executor(), [done = std::move(done), ec]() mutable { done(ec); });
    return true;
}

}  // namespace platform
