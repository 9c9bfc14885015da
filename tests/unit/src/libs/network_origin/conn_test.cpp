// Origin connections: reads into the fixed buffer, writes, counters, shut-down and connection states.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include "fixture.hpp"
#include "libs/network_origin/counters.hpp"
#include "libs/network_origin/secure_conn.hpp"
#include "tests/unit/support/error_of.hpp"
#include "tests/unit/support/socket_events.hpp"

using namespace origin_test;
using ostrany::test::error_of;
namespace origin = network::origin;
using boost::asio::ip::tcp;

namespace {

std::string text_of(const std::string& what) {
    const auto at = what.find("): ");
    return at == std::string::npos ? what : what.substr(at + 3);
}

// A connected pair of loopback sockets: the origin's end and the proxy's end.
struct loopback {
    boost::asio::io_context io;
    tcp::acceptor acceptor{io, {boost::asio::ip::make_address("127.0.0.1"), 0}};
    origin::socket_ptr proxy = std::make_shared<tcp::socket>(io);
    tcp::socket origin{io};
    loopback() {
        proxy->connect(acceptor.local_endpoint());
        acceptor.accept(origin);
    }
};

struct recording_sink final : origin::counter_sink {
    std::atomic<int> plain_opened{0}, plain_closed{0}, secure_opened{0}, secure_closed{0};
    std::atomic<std::uint64_t> read{0}, written{0};
    void plain_connection_opened() override { ++plain_opened; }
    void plain_connection_closed() override { ++plain_closed; }
    void secure_connection_opened() override { ++secure_opened; }
    void secure_connection_closed() override { ++secure_closed; }
    void bytes_read(std::uint64_t n) override { read += n; }
    void bytes_written(std::uint64_t n) override { written += n; }
};

struct sink_installed {
    recording_sink sink;
    sink_installed() { origin::install_counter_sink(&sink); }
    ~sink_installed() { origin::install_counter_sink(nullptr); }
};

// The TLS context of an origin serving the valid leaf and its intermediate.
boost::asio::ssl::context origin_context(const material& m) {
    boost::asio::ssl::context ctx(boost::asio::ssl::context::tls_server);
    const std::string chain = m.valid.cert_pem() + m.intermediate.cert_pem();
    const std::string key = m.valid.key_pem();
    ctx.use_certificate_chain(boost::asio::buffer(chain));
    ctx.use_private_key(boost::asio::buffer(key), boost::asio::ssl::context::pem);
    return ctx;
}

// A kept TLS connection to an origin that completed its handshake and then reads nothing unless told.
struct handshaken_origin {
    loopback l;
    boost::asio::ssl::stream<tcp::socket&> server;
    std::shared_ptr<origin::sconn> conn;
    boost::system::error_code error;
    explicit handshaken_origin(boost::asio::ssl::context& server_ctx) : server(l.origin, server_ctx) {
        server.async_handshake(boost::asio::ssl::stream_base::server, [](const boost::system::error_code&) {});
        conn = connector_for(origin::verify_mode_certmgr)->make_secure(l.proxy);
        conn->handshake("origin.test", [this](const boost::system::error_code& ec) { error = ec; });
        l.io.run();
    }
};

}  // namespace

TEST(plain_conn, one_read_takes_at_most_the_buffer_and_the_rest_follows) {
    loopback l;
    auto c = connector_for(origin::verify_mode_certmgr)->make_plain(l.proxy);
    std::string sent(20000, '\0');
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + i % 26);
    boost::asio::write(l.origin, boost::asio::buffer(sent));
    l.origin.shutdown(tcp::socket::shutdown_send);

    std::string got;
    std::vector<std::size_t> sizes;
    std::function<void()> next = [&] {
        c->async_read([&](const boost::system::error_code& ec, std::size_t n) {
            if (n > 0) {
                sizes.push_back(n);
                c->take_read(got, n);
            }
            if (!ec) next();
        });
    };
    next();
    l.io.run();
    EXPECT_EQ(got, sent);
    EXPECT_GE(sizes.size(), 3u);
    for (std::size_t n : sizes) EXPECT_LE(n, 8192u);
    EXPECT_EQ(c->counters(), std::make_pair(std::uint64_t{20000}, std::uint64_t{0}));
    c->reset_counters();
    EXPECT_EQ(c->counters(), std::make_pair(std::uint64_t{0}, std::uint64_t{0}));
}

TEST(plain_conn, take_read_refuses_a_zero_count_and_zeroes_what_it_took) {
    loopback l;
    auto c = connector_for(origin::verify_mode_certmgr)->make_plain(l.proxy);
    boost::asio::write(l.origin, boost::asio::buffer(std::string("hello")));
    std::size_t got = 0;
    c->async_read([&](const boost::system::error_code&, std::size_t n) { got = n; });
    l.io.run();
    ASSERT_EQ(got, 5u);
    std::string out = "kept";
    EXPECT_EQ(text_of(error_of([&] { c->take_read(out, 0); })), "bytes_transferred is zero");
    EXPECT_EQ(out, "kept");
    EXPECT_FALSE(error_of([&] { c->take_read(out, 8193); }).empty()) << "never beyond the buffer";
    EXPECT_EQ(out, "kept");
    c->take_read(out, 5);
    EXPECT_EQ(out, "kepthello");
    std::string again;
    c->take_read(again, 5);
    EXPECT_EQ(again, std::string(5, '\0'));
}

// Lent bytes stay where the read put them, the pump buffer with them, until they are given back
// zeroed; no read may reuse the buffer before.
TEST(plain_conn, lent_bytes_stay_in_place_until_given_back_zeroed) {
    loopback l;
    auto c = connector_for(origin::verify_mode_certmgr)->make_plain(l.proxy);
    const std::string sent(100000, 'p');  // more than one pump read
    boost::asio::write(l.origin, boost::asio::buffer(sent));
    ASSERT_TRUE(ostrany::test::wait_until_queued(c->bare_socket()->native_handle(), 3 * 8192));
    c->pump_reads(true);
    std::size_t got = 0;
    c->async_read([&](const boost::system::error_code&, std::size_t n) { got = n; });
    l.io.run();
    ASSERT_GT(got, 8192u);
    EXPECT_EQ(text_of(error_of([&] { (void)c->lend_read(0); })), "bytes_transferred is zero");
    const std::string_view lent = c->lend_read(got);
    EXPECT_EQ(lent, std::string(got, 'p'));
    EXPECT_FALSE(error_of([&] { (void)c->lend_read(got); }).empty()) << "lent once";
    EXPECT_FALSE(error_of([&] { c->async_read([](const boost::system::error_code&, std::size_t) {}); }).empty());
    // Turning pump reads off keeps the buffer the bytes are in.
    c->pump_reads(false);
    EXPECT_EQ(lent, std::string(got, 'p'));
    c->pump_reads(true);
    c->return_read();
    EXPECT_EQ(lent, std::string(got, '\0'));
    std::string rest;
    std::size_t n = 0;
    c->async_read([&](const boost::system::error_code&, std::size_t m) { n = m; });
    l.io.restart();
    l.io.run();
    ASSERT_GT(n, 0u);
    c->take_read(rest, n);
    EXPECT_EQ(rest, std::string(n, 'p'));
}

TEST(plain_conn, after_shutdown_writes_are_refused_and_reads_go_on) {
    loopback l;
    auto c = connector_for(origin::verify_mode_certmgr)->make_plain(l.proxy);
    c->shutdown();
    const std::string data = "late";
    EXPECT_EQ(text_of(error_of([&] { c->async_write(data, [](const boost::system::error_code&, std::size_t) {}); })),
              "socket is shutdown");
    EXPECT_EQ(c->counters().second, 0u);
    // The origin sees the end of the request stream, and can still answer.
    char byte;
    boost::system::error_code ec;
    l.origin.read_some(boost::asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, boost::asio::error::eof);
    boost::asio::write(l.origin, boost::asio::buffer(std::string("answer")));
    std::size_t got = 0;
    c->async_read([&](const boost::system::error_code&, std::size_t n) { got = n; });
    l.io.run();
    EXPECT_EQ(got, 6u);
}

TEST(plain_conn, a_failed_write_still_counts_what_it_was_given) {
    loopback l;
    auto c = connector_for(origin::verify_mode_certmgr)->make_plain(l.proxy);
    l.proxy->close();
    const std::string data(100, 'x');
    boost::system::error_code error;
    c->async_write(data, [&](const boost::system::error_code& ec, std::size_t) { error = ec; });
    l.io.run();
    EXPECT_TRUE(error);
    EXPECT_EQ(c->counters().second, 100u);
}

TEST(plain_conn, an_exception_from_the_callers_handler_goes_no_further) {
    loopback l;
    auto c = connector_for(origin::verify_mode_certmgr)->make_plain(l.proxy);
    boost::asio::write(l.origin, boost::asio::buffer(std::string("x")));
    c->async_read([](const boost::system::error_code&, std::size_t) { throw std::runtime_error("caller fault"); });
    EXPECT_NO_THROW(l.io.run());
}

TEST(origin_counters, connections_and_bytes_reach_the_installed_sink) {
    sink_installed counting;
    const material& m = get();
    auto connector = connector_for(origin::verify_mode_certmgr);
    {
        loopback l;
        auto c = connector->make_plain(l.proxy);
        EXPECT_EQ(counting.sink.plain_opened, 1);
        const std::string data = "12345";
        c->async_write(data, [](const boost::system::error_code&, std::size_t) {});
        boost::asio::write(l.origin, boost::asio::buffer(std::string("abc")));
        c->async_read([](const boost::system::error_code&, std::size_t) {});
        l.io.run();
        EXPECT_EQ(counting.sink.written, 5u);
        EXPECT_EQ(counting.sink.read, 3u);
        EXPECT_EQ(counting.sink.plain_closed, 0);
    }
    EXPECT_EQ(counting.sink.plain_closed, 1);
    {
        origin_server server(m.dir, m.valid, {&m.intermediate});
        boost::asio::io_context io;
        auto r = handshake(io, *connector, server.port(), "origin.test");
        EXPECT_EQ(counting.sink.secure_opened, 1);
        const std::string answer = fetch(io, *r.conn);
        EXPECT_EQ(counting.sink.read, 3u + answer.size());
    }
    EXPECT_EQ(counting.sink.secure_closed, 1);
}

TEST(secure_conn, refuses_traffic_before_its_handshake_and_a_second_handshake) {
    const material& m = get();
    origin_server server(m.dir, m.valid, {&m.intermediate});
    auto connector = connector_for(origin::verify_mode_winstore);
    boost::asio::io_context io;
    auto socket = std::make_shared<tcp::socket>(io);
    socket->connect({boost::asio::ip::make_address("127.0.0.1"), server.port()});
    auto c = connector->make_secure(socket);
    const std::string data = "x";
    std::string out;
    for (const auto& call : std::vector<std::function<void()>>{
             [&] { c->async_write(data, [](const boost::system::error_code&, std::size_t) {}); },
             [&] { c->async_read([](const boost::system::error_code&, std::size_t) {}); },
             [&] { c->take_read(out, 1); },
             [&] { c->peer_certificate(); },
         }) {
        EXPECT_EQ(text_of(error_of(call)), "invalid connection state");
    }
    EXPECT_EQ(text_of(error_of([&] { c->handshake("", [](const boost::system::error_code&) {}); })), "cannot set sni value");
    EXPECT_EQ(text_of(error_of([&] { c->handshake(std::string(256, 'a'), [](const boost::system::error_code&) {}); })),
              "cannot set sni value");
    boost::system::error_code error;
    c->handshake("origin.test", [&](const boost::system::error_code& ec) { error = ec; });
    EXPECT_EQ(text_of(error_of([&] { c->handshake("origin.test", [](const boost::system::error_code&) {}); })),
              "invalid connection state");
    io.run();
    EXPECT_FALSE(error) << error.message();
}

TEST(secure_conn, a_network_failure_of_the_handshake_leaves_no_reason) {
    for (std::int32_t mode : {origin::verify_mode_winstore, origin::verify_mode_certmgr}) {
        loopback l;
        auto c = connector_for(mode)->make_secure(l.proxy);
        l.origin.close();  // the origin hangs up before any TLS byte
        boost::system::error_code error;
        c->handshake("origin.test", [&](const boost::system::error_code& ec) { error = ec; });
        l.io.run();
        EXPECT_TRUE(error);
        EXPECT_TRUE(c->verification_errors().empty());
        EXPECT_EQ(static_cast<origin::secure_conn&>(*c).state(), origin::secure_conn::handshake_completed);
    }
}

TEST(secure_conn, shutdown_returns_at_once_and_gives_up_on_a_silent_origin) {
    const material& m = get();
    // An origin that completes its handshake and then never reads again.
    auto server_ctx = origin_context(m);
    handshaken_origin h(server_ctx);
    ASSERT_FALSE(h.error) << h.error.message();
    auto& l = h.l;
    auto& c = h.conn;

    // The I/O context is not running here: a blocking closing exchange would never return.
    c->shutdown();
    const auto started = std::chrono::steady_clock::now();
    l.io.restart();
    l.io.run_for(std::chrono::seconds(15));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(l.io.stopped()) << "the closing exchange should end at its deadline";
    EXPECT_LT(took, std::chrono::seconds(15));
    EXPECT_FALSE(static_cast<origin::secure_conn&>(*c).is_shut_down());
}

// What an idle kept connection's watch asks when it ends: has the origin sent anything, its end included,
// that no read took? An end must count, or a closed connection would carry the next request.
TEST(secure_conn, bytes_waiting_sees_records_and_the_origins_end_but_not_an_idle_socket) {
    const material& m = get();
    auto server_ctx = origin_context(m);
    // TLS 1.2: no tickets after the handshake that would count as bytes waiting.
    SSL_CTX_set_max_proto_version(server_ctx.native_handle(), TLS1_2_VERSION);
    enum class then { nothing, record, end };
    for (const then what : {then::nothing, then::record, then::end}) {
        SCOPED_TRACE(static_cast<int>(what));
        handshaken_origin h(server_ctx);
        ASSERT_FALSE(h.error) << h.error.message();
        auto& c = h.conn;
        if (what == then::record) boost::asio::write(h.server, boost::asio::buffer("late", 4));
        if (what == then::end) h.l.origin.close();
        // Given time to arrive; nothing reads them.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (what != then::nothing && !c->bytes_waiting() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(c->bytes_waiting(), what != then::nothing);
    }
}

TEST(secure_conn, shutdown_completes_with_an_origin_that_answers) {
    const material& m = get();
    origin_server server(m.dir, m.valid, {&m.intermediate});
    boost::asio::io_context io;
    auto r = handshake(io, *connector_for(origin::verify_mode_winstore), server.port(), "origin.test");
    ASSERT_FALSE(r.error);
    r.conn->shutdown();
    io.restart();
    io.run_for(std::chrono::seconds(4));
    EXPECT_TRUE(io.stopped());
    EXPECT_TRUE(static_cast<origin::secure_conn&>(*r.conn).is_shut_down());
}

TEST(plain_conn, pump_reads_take_up_to_64_KiB_and_heads_go_back_to_8_KiB) {
    loopback l;
    auto c = connector_for(origin::verify_mode_certmgr)->make_plain(l.proxy);
    std::string sent(300000, '\0');
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 31 + 3);
    // The receive queue holds only part of it until it is read: enough that a pump read finds more than a head
    // read takes.
    boost::asio::write(l.origin, boost::asio::buffer(sent));
    ASSERT_TRUE(ostrany::test::wait_until_queued(c->bare_socket()->native_handle(), 3 * 8192));

    auto one_read = [&](std::string& into) {
        std::size_t got = 0;
        c->async_read([&](const boost::system::error_code& ec, std::size_t n) {
            ASSERT_FALSE(ec) << ec.message();
            got = n;
            c->take_read(into, n);
        });
        l.io.restart();
        l.io.run();
        return got;
    };
    std::string got;
    EXPECT_LE(one_read(got), 8192u);
    c->pump_reads(true);
    const auto large = one_read(got);
    EXPECT_GT(large, 8192u);
    EXPECT_LE(large, origin::pump_read_size);
    // The count is checked against the buffer the read used.
    EXPECT_FALSE(error_of([&] { std::string x; c->take_read(x, origin::pump_read_size + 1); }).empty());
    c->pump_reads(false);
    EXPECT_LE(one_read(got), 8192u);
    EXPECT_FALSE(error_of([&] { std::string x; c->take_read(x, 8193); }).empty());
    while (got.size() < sent.size()) one_read(got);
    EXPECT_EQ(got, sent);
    EXPECT_EQ(c->counters().first, sent.size());
}

TEST(plain_conn, turning_pump_reads_off_while_one_is_pending_keeps_its_buffer_until_it_ends) {
    loopback l;
    auto c = connector_for(origin::verify_mode_certmgr)->make_plain(l.proxy);
    c->pump_reads(true);
    std::string got;
    c->async_read([&](const boost::system::error_code& ec, std::size_t n) {
        if (!ec) c->take_read(got, n);
    });
    c->pump_reads(false);  // the read is still pending into the large buffer
    const std::string sent(20000, 'p');
    boost::asio::write(l.origin, boost::asio::buffer(sent));
    l.io.run();
    EXPECT_EQ(got, sent);  // one read, into the buffer it started with
}
