// The TLS socket under the TLS connections: both roles over one loopback pair, bulk in both directions
// at once, the ends of a connection, cancelled reads, the hint that the next read waits, verification.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "platform/tls_socket.hpp"
#include "test_ca.hpp"

using namespace origin_test;
using boost::asio::ip::tcp;
namespace ssl = boost::asio::ssl;
using platform::tls_socket;

namespace {

const certificate& leaf() {
    static const certificate c = make_leaf({"tls.test", {"tls.test"}, {}}, nullptr);
    return c;
}

std::unique_ptr<ssl::context> server_context() {
    auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
    ctx->use_certificate_chain(boost::asio::buffer(leaf().cert_pem()));
    ctx->use_private_key(boost::asio::buffer(leaf().key_pem()), ssl::context::pem);
    return ctx;
}

// Trusts nothing: a client that verifies refuses the self-signed leaf unless its callback overrules.
std::unique_ptr<ssl::context> client_context(bool verify) {
    auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
    ctx->set_verify_mode(verify ? ssl::verify_peer : ssl::verify_none);
    return ctx;
}

// Two TLS sockets over a loopback pair, one in each role, on one I/O context.
struct pair_of {
    boost::asio::io_context io;
    std::unique_ptr<ssl::context> server_ctx = server_context();
    std::unique_ptr<ssl::context> client_ctx;
    std::unique_ptr<tls_socket> server;
    std::unique_ptr<tls_socket> client;

    explicit pair_of(bool verify = false) : client_ctx(client_context(verify)) {
        tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        tcp::socket a(io), b(io);
        a.connect(acceptor.local_endpoint());
        acceptor.accept(b);
        client = std::make_unique<tls_socket>(std::move(a), *client_ctx);
        server = std::make_unique<tls_socket>(std::move(b), *server_ctx);
    }

    // Runs until `done` or the time is up (a hang fails the test instead of stopping it).
    template <typename F>
    bool run_until(F done, std::chrono::seconds limit = std::chrono::seconds(10)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        io.restart();
        while (!done() && std::chrono::steady_clock::now() < end) io.run_for(std::chrono::milliseconds(20));
        return done();
    }

    // Both handshakes; their outcomes.
    std::pair<boost::system::error_code, boost::system::error_code> handshake() {
        std::optional<boost::system::error_code> s, c;
        server->async_handshake(ssl::stream_base::server, [&](const boost::system::error_code& ec) { s = ec; });
        client->async_handshake(ssl::stream_base::client, [&](const boost::system::error_code& ec) { c = ec; });
        EXPECT_TRUE(run_until([&] { return s && c; }));
        return {s.value_or(boost::asio::error::timed_out), c.value_or(boost::asio::error::timed_out)};
    }
};

// Reads until `want` bytes came or an error; the error (none when all came).
struct reader {
    reader(tls_socket& f, std::size_t w) : from(f), want(w) {}

    tls_socket& from;
    std::size_t want;
    std::string got;
    std::optional<boost::system::error_code> ended;
    std::vector<char> buffer = std::vector<char>(8192);

    void start() {
        from.async_read_some(boost::asio::buffer(buffer), [this](const boost::system::error_code& ec, std::size_t n) {
            got.append(buffer.data(), n);
            if (ec || got.size() >= want)
                ended = ec;
            else
                start();
        });
    }
};

std::string pattern(std::size_t n, char seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 7 + i / 4096) % 61);
    return s;
}

}  // namespace

// Several MiB each way at once: more than the sockets hold, so writes wait for room while reads are
// pending on the same socket, and every byte arrives in order.
TEST(tls_socket, carries_bulk_both_ways_at_once_in_both_roles) {
    pair_of p;
    const auto [s, c] = p.handshake();
    ASSERT_FALSE(s) << s.message();
    ASSERT_FALSE(c) << c.message();

    const std::string up = pattern(3 << 20, 'a'), down = pattern(5 << 20, 'A');
    reader at_server{*p.server, up.size()}, at_client{*p.client, down.size()};
    at_server.start();
    at_client.start();
    std::optional<boost::system::error_code> wrote_up, wrote_down;
    std::size_t up_n = 0, down_n = 0;
    p.client->async_write_some(boost::asio::buffer(up), [&](const boost::system::error_code& ec, std::size_t n) {
        wrote_up = ec;
        up_n = n;
    });
    p.server->async_write_some(boost::asio::buffer(down), [&](const boost::system::error_code& ec, std::size_t n) {
        wrote_down = ec;
        down_n = n;
    });
    ASSERT_TRUE(p.run_until([&] { return wrote_up && wrote_down && at_server.ended && at_client.ended; }));
    EXPECT_FALSE(*wrote_up);
    EXPECT_FALSE(*wrote_down);
    EXPECT_EQ(up_n, up.size());  // a write takes all of its buffer
    EXPECT_EQ(down_n, down.size());
    EXPECT_FALSE(*at_server.ended);
    EXPECT_FALSE(*at_client.ended);
    EXPECT_TRUE(at_server.got == up);
    EXPECT_TRUE(at_client.got == down);
}

// A completion never runs inside the call that starts it, even when the bytes are there already.
TEST(tls_socket, completes_outside_the_starting_call) {
    pair_of p;
    ASSERT_FALSE(p.handshake().first);
    bool written = false, inside = true, read = false;
    p.client->async_write_some(boost::asio::buffer(std::string("ping")),
                               [&](const boost::system::error_code&, std::size_t) { written = true; });
    EXPECT_FALSE(written);
    ASSERT_TRUE(p.run_until([&] { return written; }));
    // Let the record arrive and be taken in by a first read, then ask again for what is buffered.
    char one[1];
    bool first = false;
    p.server->async_read_some(boost::asio::buffer(one), [&](const boost::system::error_code&, std::size_t) { first = true; });
    ASSERT_TRUE(p.run_until([&] { return first; }));
    char rest[8];
    p.server->async_read_some(boost::asio::buffer(rest), [&](const boost::system::error_code& ec, std::size_t n) {
        EXPECT_FALSE(inside);
        EXPECT_FALSE(ec);
        EXPECT_EQ(std::string(rest, n), "ing");
        read = true;
    });
    inside = false;
    EXPECT_TRUE(p.run_until([&] { return read; }));
}

// The ends of a connection as Asio's TLS stream reports them: eof after the peer's close_notify (and the
// closing exchange then succeeds on both sides), stream_truncated when the transport ends without one.
TEST(tls_socket, reports_the_end_with_and_without_close_notify) {
    {
        pair_of p;
        ASSERT_FALSE(p.handshake().first);
        reader r{*p.server, 1};
        r.start();
        std::optional<boost::system::error_code> closed, answered;
        p.client->async_shutdown([&](const boost::system::error_code& ec) { closed = ec; });
        ASSERT_TRUE(p.run_until([&] { return r.ended.has_value(); }));
        EXPECT_EQ(*r.ended, boost::asio::error::eof);
        p.server->async_shutdown([&](const boost::system::error_code& ec) { answered = ec; });
        ASSERT_TRUE(p.run_until([&] { return closed && answered; }));
        EXPECT_FALSE(*closed) << closed->message();
        EXPECT_FALSE(*answered) << answered->message();
    }
    {
        pair_of p;
        ASSERT_FALSE(p.handshake().first);
        reader r{*p.server, 1};
        r.start();
        // A close would reset the connection (the client never read the server's session tickets).
        p.client->lowest_layer().shutdown(tcp::socket::shutdown_send);
        ASSERT_TRUE(p.run_until([&] { return r.ended.has_value(); }));
        EXPECT_EQ(*r.ended, ssl::error::stream_truncated);
        // The library never saw the end: it took nothing for a failure of its own.
        EXPECT_EQ(SSL_get_shutdown(p.server->native_handle()) & SSL_RECEIVED_SHUTDOWN, 0);
        EXPECT_EQ(ERR_peek_error(), 0u);
    }
}

// A cancelled read ends aborted and the connection goes on: the next read gets the next bytes.
TEST(tls_socket, a_cancelled_read_leaves_the_connection_usable) {
    pair_of p;
    ASSERT_FALSE(p.handshake().first);
    std::optional<boost::system::error_code> first;
    char buffer[16];
    p.server->async_read_some(boost::asio::buffer(buffer),
                              [&](const boost::system::error_code& ec, std::size_t) { first = ec; });
    p.io.restart();
    p.io.poll();
    p.server->lowest_layer().cancel();
    ASSERT_TRUE(p.run_until([&] { return first.has_value(); }));
    EXPECT_EQ(*first, boost::asio::error::operation_aborted);

    reader r{*p.server, 5};
    r.start();
    bool wrote = false;
    p.client->async_write_some(boost::asio::buffer(std::string("hello")),
                               [&](const boost::system::error_code&, std::size_t) { wrote = true; });
    ASSERT_TRUE(p.run_until([&] { return wrote && r.ended.has_value(); }));
    EXPECT_FALSE(*r.ended);
    EXPECT_EQ(r.got, "hello");
}

// After the hint the next read goes to the reactor without looking first; it still gets records the
// library holds already and bytes that come later.
TEST(tls_socket, a_read_after_the_hint_still_gets_held_and_later_bytes) {
    pair_of p;
    ASSERT_FALSE(p.handshake().first);
    // Two records in one go: the first read takes both in and hands out the first.
    std::string two;
    bool wrote = false;
    p.client->async_write_some(boost::asio::buffer(std::string("first")), [&](const boost::system::error_code&, std::size_t) {
        p.client->async_write_some(boost::asio::buffer(std::string("second")),
                                   [&](const boost::system::error_code&, std::size_t) { wrote = true; });
    });
    ASSERT_TRUE(p.run_until([&] { return wrote; }));
    char buffer[64];
    std::optional<std::size_t> got;
    p.server->async_read_some(boost::asio::buffer(buffer), [&](const boost::system::error_code& ec, std::size_t n) {
        EXPECT_FALSE(ec);
        got = n;
    });
    ASSERT_TRUE(p.run_until([&] { return got.has_value(); }));
    EXPECT_EQ(std::string(buffer, *got), "first");

    p.server->next_read_waits();
    got.reset();
    p.server->async_read_some(boost::asio::buffer(buffer), [&](const boost::system::error_code& ec, std::size_t n) {
        EXPECT_FALSE(ec);
        got = n;
    });
    ASSERT_TRUE(p.run_until([&] { return got.has_value(); }));
    EXPECT_EQ(std::string(buffer, *got), "second");

    p.server->next_read_waits();
    reader later{*p.server, 5};
    later.start();
    p.io.restart();
    p.io.poll();
    EXPECT_FALSE(later.ended.has_value());
    p.client->async_write_some(boost::asio::buffer(std::string("third")), [](const boost::system::error_code&, std::size_t) {});
    ASSERT_TRUE(p.run_until([&] { return later.ended.has_value(); }));
    EXPECT_FALSE(*later.ended);
    EXPECT_EQ(later.got, "third");
}

// A refused certificate fails the handshake with the library's reason; the verify callback sees each
// verdict and may overrule it.
TEST(tls_socket, verification_fails_the_handshake_unless_the_callback_accepts) {
    {
        pair_of p(true);
        const auto [s, c] = p.handshake();
        EXPECT_EQ(c.category(), boost::asio::error::get_ssl_category());
        EXPECT_EQ(ERR_GET_REASON(static_cast<unsigned long>(c.value())), SSL_R_CERTIFICATE_VERIFY_FAILED) << c.message();
        EXPECT_TRUE(s);  // the alert reached the server
    }
    {
        pair_of p(true);
        int refusals = 0;
        p.client->set_verify_callback([&](bool preverified, X509_STORE_CTX* store) {
            if (!preverified) ++refusals;
            return store != nullptr;
        });
        const auto [s, c] = p.handshake();
        EXPECT_FALSE(c) << c.message();
        EXPECT_FALSE(s) << s.message();
        EXPECT_GE(refusals, 1);
    }
}
