#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <tuple>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "platform/sockets.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

bool nonblocking_and_closed_on_exec(int fd) {
    return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0 && (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

bool ipv6_loopback() {
    asio::io_context ios;
    tcp::acceptor a(ios);
    boost::system::error_code ec;
    a.open(tcp::v6(), ec);
    if (!ec) a.bind({asio::ip::make_address("::1"), 0}, ec);
    return !ec;
}

TEST(AcceptNonblocking, GivesTheBrowsersAddressAndASocketAsioUsesWithoutSwitchingIt) {
    std::vector<const char*> listeners = {"127.0.0.1"};
    if (ipv6_loopback()) listeners.push_back("::1");
    for (const char* address : listeners) {
        SCOPED_TRACE(address);
        asio::io_context ios;
        tcp::acceptor acceptor(ios, {asio::ip::make_address(address), 0});
        acceptor.non_blocking(true);
        tcp::socket accepted(ios);
        tcp::endpoint peer;
        EXPECT_EQ(platform::accept_nonblocking(acceptor, accepted, peer), asio::error::would_block);
        EXPECT_FALSE(accepted.is_open());

        tcp::socket browser(ios);
        browser.connect(acceptor.local_endpoint());
        ASSERT_FALSE(platform::accept_nonblocking(acceptor, accepted, peer));
        EXPECT_EQ(peer, browser.local_endpoint());
        EXPECT_EQ(accepted.remote_endpoint(), browser.local_endpoint());
        EXPECT_TRUE(nonblocking_and_closed_on_exec(accepted.native_handle()));
        EXPECT_TRUE(accepted.native_non_blocking());
        EXPECT_FALSE(accepted.non_blocking());
        EXPECT_EQ(platform::accept_nonblocking(acceptor, accepted, peer), asio::error::already_open);

        // Asynchronous reads wait in the reactor; a synchronous read still blocks as Asio's do.
        char got[5] = {};
        bool read = false;
        asio::async_read(accepted, asio::buffer(got), [&](const boost::system::error_code& ec, std::size_t n) {
            read = !ec && n == 5;
        });
        ios.poll();
        EXPECT_FALSE(read);
        asio::write(browser, asio::buffer("hello", 5));
        ios.run();
        EXPECT_TRUE(read);
        EXPECT_EQ(std::string(got, 5), "hello");
        auto later = std::async(std::launch::async, [&] { asio::write(browser, asio::buffer("again", 5)); });
        asio::read(accepted, asio::buffer(got));
        later.get();
        EXPECT_EQ(std::string(got, 5), "again");

        // Closed without leaving the reactor's set by hand, its descriptor number serves the next one.
        tcp::socket second(ios);
        second.connect(acceptor.local_endpoint());
        const int fd = accepted.native_handle();
        accepted.close();
        tcp::socket next(ios);
        ASSERT_FALSE(platform::accept_nonblocking(acceptor, next, peer));
        EXPECT_EQ(next.native_handle(), fd);
        EXPECT_EQ(peer, second.local_endpoint());
    }
}

TEST(OpenNonblocking, OpensASocketThatConnectsAsynchronously) {
    asio::io_context ios;
    tcp::acceptor acceptor(ios, {asio::ip::make_address("127.0.0.1"), 0});
    auto origin = std::make_shared<tcp::socket>(ios);
    ASSERT_FALSE(platform::open_nonblocking(*origin, tcp::v4()));
    EXPECT_TRUE(nonblocking_and_closed_on_exec(origin->native_handle()));
    EXPECT_EQ(platform::open_nonblocking(*origin, tcp::v4()), asio::error::already_open);
    boost::system::error_code connected = asio::error::would_block;
    platform::async_connect_nonblocking(origin, acceptor.local_endpoint(),
                                        [&](const boost::system::error_code& ec) { connected = ec; });
    EXPECT_EQ(connected, asio::error::would_block);  // the completion comes from the context
    tcp::socket far(ios);
    acceptor.accept(far);
    ios.run();
    EXPECT_FALSE(connected);
    EXPECT_EQ(far.remote_endpoint(), origin->local_endpoint());
}

TEST(OpenNonblocking, AConnectEndsWithTheSocketsErrorOrAbortedByAClose) {
    asio::io_context ios;
    tcp::endpoint closed_port;
    {
        tcp::acceptor gone(ios, {asio::ip::make_address("127.0.0.1"), 0});
        closed_port = gone.local_endpoint();
    }
    auto refused = std::make_shared<tcp::socket>(ios);
    ASSERT_FALSE(platform::open_nonblocking(*refused, tcp::v4()));
    boost::system::error_code first;
    platform::async_connect_nonblocking(refused, closed_port, [&](const boost::system::error_code& ec) { first = ec; });
    ios.run();
    EXPECT_EQ(first, asio::error::connection_refused);

    // A connect that stays pending (an address that never answers) ends aborted when its socket closes.
    auto pending = std::make_shared<tcp::socket>(ios);
    ASSERT_FALSE(platform::open_nonblocking(*pending, tcp::v4()));
    boost::system::error_code second = asio::error::would_block;
    platform::async_connect_nonblocking(pending, {asio::ip::make_address("192.0.2.1"), 9},
                                        [&](const boost::system::error_code& ec) { second = ec; });
    ios.restart();
    ios.poll();
    if (second == asio::error::would_block) {
        pending->close();
        ios.run();
        EXPECT_EQ(second, asio::error::operation_aborted);
    }

    // A socket Asio opened itself (blocking until its first operation) goes through Asio's connect.
    tcp::acceptor acceptor(ios, {asio::ip::make_address("127.0.0.1"), 0});
    auto plain = std::make_shared<tcp::socket>(ios);
    plain->open(tcp::v4());
    boost::system::error_code third = asio::error::would_block;
    platform::async_connect_nonblocking(plain, acceptor.local_endpoint(),
                                        [&](const boost::system::error_code& ec) { third = ec; });
    tcp::socket far(ios);
    acceptor.accept(far);
    ios.restart();
    ios.run();
    EXPECT_FALSE(third);
}

// Runs the reactor until `done` or a second has passed; it waits for reports even with no read queued.
template <typename Done>
bool run_until(asio::io_context& ios, Done done) {
    const auto busy = asio::make_work_guard(ios);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!done() && std::chrono::steady_clock::now() < end) {
        ios.restart();
        ios.run_for(std::chrono::milliseconds(10));
    }
    return done();
}

TEST(ConnectEnded, TellsAConnectUnderWayFromOneThatSucceededOrFailed) {
    asio::io_context ios;
    boost::system::error_code result;
    // Refused: a port nothing listens on.
    tcp::endpoint closed_port;
    {
        tcp::acceptor gone(ios, {asio::ip::make_address("127.0.0.1"), 0});
        closed_port = gone.local_endpoint();
    }
    tcp::socket refused(ios);
    ASSERT_FALSE(platform::open_nonblocking(refused, tcp::v4()));
    // Loopback mostly refuses within the connect call itself; a refusal that comes later is the socket's error.
    if (::connect(refused.native_handle(), closed_port.data(), static_cast<socklen_t>(closed_port.size())) != 0 &&
        errno == EINPROGRESS) {
        // Reading the error clears it: only the first answer that the connect ended carries it.
        bool ended = false;
        ASSERT_TRUE(run_until(ios, [&] { return ended || (ended = platform::connect_ended(refused, result)); }));
        EXPECT_EQ(result, asio::error::connection_refused);
    }

    // Under way: a listener whose queue is full drops the handshake, so the connect stays pending.
    tcp::acceptor full(ios, {asio::ip::make_address("127.0.0.1"), 0});
    full.listen(0);
    tcp::socket queued(ios);
    queued.connect(full.local_endpoint());
    tcp::socket pending(ios);
    ASSERT_FALSE(platform::open_nonblocking(pending, tcp::v4()));
    ::connect(pending.native_handle(), full.local_endpoint().data(),
              static_cast<socklen_t>(full.local_endpoint().size()));
    EXPECT_FALSE(platform::connect_ended(pending, result));

    // Succeeded, with or without the peer's bytes and end already waiting.
    tcp::acceptor open(ios, {asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket connected(ios);
    ASSERT_FALSE(platform::open_nonblocking(connected, tcp::v4()));
    ::connect(connected.native_handle(), open.local_endpoint().data(),
              static_cast<socklen_t>(open.local_endpoint().size()));
    tcp::socket far(ios);
    open.accept(far);
    result = asio::error::would_block;
    bool ended = false;
    ASSERT_TRUE(run_until(ios, [&] { return ended || (ended = platform::connect_ended(connected, result)); }));
    EXPECT_FALSE(result);
    asio::write(far, asio::buffer(std::string("bye")));
    far.close();
    EXPECT_TRUE(platform::connect_ended(connected, result));
    EXPECT_FALSE(result);

    // A closed socket has nothing left to wait for.
    connected.close();
    EXPECT_TRUE(platform::connect_ended(connected, result));
    EXPECT_FALSE(result);
}

// A loopback connection: the writer's end and the reader's.
struct connected_pair {
    asio::io_context ios;
    tcp::acceptor acceptor{ios, {asio::ip::make_address("127.0.0.1"), 0}};
    tcp::socket writer{ios}, reader{ios};
    connected_pair() {
        writer.connect(acceptor.local_endpoint());
        acceptor.accept(reader);
    }
    std::tuple<asio::io_context&, tcp::socket&, tcp::socket&> parts() { return {ios, writer, reader}; }
};

TEST(NextReadWaits, AReadQueuedWithoutATryStillSeesEveryLaterArrivalAndTheEnd) {
    connected_pair p;
    auto [ios, writer, reader] = p.parts();
    // A new socket is tried first.
    EXPECT_TRUE(platform::next_read_tries(reader));

    std::string got;
    bool ended = false;
    char byte = 0;
    std::function<void()> watch = [&] {
        platform::next_read_waits(reader);
        EXPECT_FALSE(platform::next_read_tries(reader));
        reader.async_receive(asio::buffer(&byte, 1), [&](const boost::system::error_code& ec, std::size_t n) {
            if (ec) {
                ended = ec == asio::error::eof;
                return;
            }
            got.append(&byte, n);
            watch();
        });
    };
    watch();
    ios.poll();
    EXPECT_TRUE(got.empty());
    // Each byte its own arrival: every one is reported, and the reports set the socket trying again.
    for (const char c : std::string("abc")) {
        asio::write(writer, asio::buffer(&c, 1));
        ASSERT_TRUE(run_until(ios, [&] { return got.find(c) != std::string::npos; })) << got;
    }
    EXPECT_EQ(got, "abc");
    writer.shutdown(tcp::socket::shutdown_send);
    EXPECT_TRUE(run_until(ios, [&] { return ended; }));
}

TEST(NextReadWaits, AnArrivalReportedWhileNoReadIsQueuedMakesTheNextReadTryFirst) {
    connected_pair p;
    auto [ios, writer, reader] = p.parts();
    platform::next_read_waits(reader);
    asio::write(writer, asio::buffer("xy", 2));
    // The report comes with no read queued: only the flag records it.
    ASSERT_TRUE(run_until(ios, [&] { return platform::next_read_tries(reader); }));
    char got[2] = {};
    bool read = false;
    reader.async_receive(asio::buffer(got), [&](const boost::system::error_code& ec, std::size_t n) {
        read = !ec && n == 2;
    });
    ASSERT_TRUE(run_until(ios, [&] { return read; }));
    EXPECT_EQ(std::string(got, 2), "xy");
}

TEST(NextReadWaits, AClosedSocketIsLeftAlone) {
    asio::io_context ios;
    tcp::socket closed(ios);
    platform::next_read_waits(closed);
    EXPECT_TRUE(platform::next_read_tries(closed));
}

}  // namespace
