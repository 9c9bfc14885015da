#include <chrono>
#include <future>
#include <sstream>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "libs/network_client/basic_conn.hpp"
#include "libs/network_server/limiter.hpp"
#include "tests/unit/support/error_of.hpp"
#include "tests/unit/support/socket_events.hpp"
#include "tests/unit/support/tls_material.hpp"

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using network::client::tcp;
using ostrany::test::error_of;
using testing::EndsWith;
using testing::HasSubstr;
using testing::StartsWith;
using namespace std::chrono_literals;

using strand_type = asio::strand<asio::io_context::executor_type>;
using io_result = std::pair<boost::system::error_code, std::size_t>;

// The proxy side runs on its own I/O thread; the test thread plays the browser with blocking calls.
struct fixture : testing::Test {
    asio::io_context ios;
    asio::executor_work_guard<asio::io_context::executor_type> work{ios.get_executor()};
    std::thread runner{[this] { ios.run(); }};
    strand_type strand{asio::make_strand(ios)};
    asio::io_context browser_ios;
    tcp::socket browser{browser_ios};
    std::shared_ptr<tcp::socket> accepted;

    void SetUp() override {
        tcp::acceptor acceptor(ios, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        accepted = std::make_shared<tcp::socket>(strand);
        browser.connect(acceptor.local_endpoint());
        acceptor.accept(*accepted);
    }
    void TearDown() override {
        work.reset();
        ios.stop();
        runner.join();
    }

    // Runs f on the connection's strand and returns what it returns (or rethrows).
    template <typename F>
    auto on_strand(F f) {
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto result = task.get_future();
        asio::post(strand, [&task] { task(); });
        return result.get();
    }

    static network::client::io_handler into(std::promise<io_result>& p) {
        return [&p](const boost::system::error_code& ec, std::size_t n) { p.set_value({ec, n}); };
    }

    static io_result wait(std::promise<io_result>& p, std::chrono::seconds limit = 5s) {
        auto f = p.get_future();
        if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("no completion");
        return f.get();
    }

    // Reads until `n` bytes were taken from the connection.
    std::string read_exactly(network::client::conn& c, std::size_t n) {
        std::string got;
        while (got.size() < n) {
            std::promise<io_result> done;
            on_strand([&] { c.async_read(into(done)); return 0; });
            auto [ec, count] = wait(done);
            if (ec) throw boost::system::system_error(ec);
            on_strand([&, count = count] { c.take_read(got, count); return 0; });
        }
        return got;
    }

    std::string browser_reads(std::size_t n) {
        std::string got(n, '\0');
        asio::read(browser, asio::buffer(got));
        return got;
    }
};

struct tls_material {
    ostrany::test::issued ca = ostrany::test::make_authority("Conn Test CA");
    ostrany::test::issued server = ostrany::test::make_leaf(ca, "localhost", false);

    std::shared_ptr<ssl::context> server_context() const {
        auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
        const auto pem = server.both();
        ctx->use_private_key(asio::buffer(pem), ssl::context::pem);
        ctx->use_certificate_chain(asio::buffer(pem));
        return ctx;
    }
    ssl::context client_context() const {
        ssl::context ctx(ssl::context::tls_client);
        ctx.add_certificate_authority(asio::buffer(ca.certificate));
        ctx.set_verify_mode(ssl::verify_peer);
        return ctx;
    }
};

const tls_material& tls() {
    static const tls_material m;
    return m;
}

struct captured_log {
    std::ostringstream text;
    std::shared_ptr<spdlog::logger> previous = spdlog::default_logger();
    captured_log() {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(text);
        spdlog::set_default_logger(std::make_shared<spdlog::logger>("test", sink));
    }
    ~captured_log() { spdlog::set_default_logger(previous); }
};

using PlainConn = fixture;
using SecureConn = fixture;
using ThrottledConn = fixture;

TEST_F(PlainConn, IdTextIsAddressUnderscorePort) {
    auto c = std::make_shared<network::client::plain_conn>(accepted);
    EXPECT_EQ(c->address(), "127.0.0.1_" + std::to_string(browser.local_endpoint().port()));
    EXPECT_EQ(c->client_address(), "127.0.0.1");
}

TEST_F(PlainConn, RefusesAMissingOrUnconnectedSocket) {
    EXPECT_THAT(error_of([] { network::client::conn_factory::construct_plain(nullptr); }), EndsWith("socket invalid"));
    auto loose = std::make_shared<tcp::socket>(strand);
    loose->open(tcp::v4());
    EXPECT_THAT(error_of([&] { network::client::conn_factory::construct_plain(loose); }), HasSubstr("remote_endpoint"));
}

TEST_F(PlainConn, ReadsWritesAndCountsTheTransaction) {
    auto c = network::client::conn_factory::construct_plain(accepted);
    const std::string request(100, 'r');
    asio::write(browser, asio::buffer(request));
    EXPECT_EQ(read_exactly(*c, 100), request);

    const std::string reply(40, 'w');
    std::promise<io_result> written;
    on_strand([&] { c->async_write(reply, into(written)); return 0; });
    EXPECT_EQ(wait(written), (io_result{{}, 40}));
    EXPECT_EQ(browser_reads(40), reply);

    EXPECT_EQ(c->counters(), (std::pair<std::uint64_t, std::uint64_t>{100, 40}));
    c->reset_counters();
    EXPECT_EQ(c->counters(), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
}

TEST_F(PlainConn, TakenBytesAreZeroedInTheBuffer) {
    auto c = network::client::conn_factory::construct_plain(accepted);
    asio::write(browser, asio::buffer(std::string("abc")));
    std::promise<io_result> done;
    on_strand([&] { c->async_read(into(done)); return 0; });
    const auto n = wait(done).second;
    ASSERT_EQ(n, 3u);
    std::string first, second;
    c->take_read(first, n);
    c->take_read(second, n);
    EXPECT_EQ(first, "abc");
    EXPECT_EQ(second, std::string(3, '\0'));
    const auto zero = error_of([&] { c->take_read(first, 0); });
    EXPECT_THAT(zero, StartsWith("src/libs/network_client/plain_conn("));
    EXPECT_THAT(zero, EndsWith("bytes_transferred is zero"));
    EXPECT_THAT(error_of([&] { c->take_read(first, 8193); }), EndsWith("bytes_transferred is larger than the buffer"));
}

TEST_F(PlainConn, PeekedClientHelloIsStillThereForTheHandshake) {
    auto c = network::client::conn_factory::construct_plain(accepted);
    std::promise<std::string> browser_got;
    std::thread browser_side([&] {
        try {
            auto ctx = tls().client_context();
            ssl::stream<tcp::socket&> s(browser, ctx);
            s.handshake(ssl::stream_base::client);
            asio::write(s, asio::buffer(std::string("inside")));
            std::string reply(2, '\0');
            asio::read(s, asio::buffer(reply));
            browser_got.set_value(reply);
        } catch (...) {
            browser_got.set_exception(std::current_exception());
        }
    });

    std::promise<io_result> peeked;
    on_strand([&] { c->async_peek(into(peeked)); return 0; });
    const auto [peek_ec, n] = wait(peeked);
    ASSERT_FALSE(peek_ec);
    std::string hello, after;
    c->take_peeked(hello, n);
    c->take_peeked(after, n);
    EXPECT_EQ(hello[0], '\x16');  // a TLS handshake record
    EXPECT_EQ(after, std::string(n, '\0'));
    EXPECT_EQ(c->counters().first, 0u);  // peeking reads nothing

    std::promise<boost::system::error_code> shaken;
    on_strand([&] {
        auto ctx = tls().server_context();  // the connection keeps its own reference
        c->handshake(*ctx, [&](const boost::system::error_code& ec) { shaken.set_value(ec); });
        return 0;
    });
    EXPECT_FALSE(shaken.get_future().get());
    EXPECT_EQ(read_exactly(*c, 6), "inside");
    std::promise<io_result> written;
    const std::string ok = "ok";
    on_strand([&] { c->async_write(ok, into(written)); return 0; });
    EXPECT_FALSE(wait(written).first);
    EXPECT_EQ(browser_got.get_future().get(), "ok");
    browser_side.join();

    auto ctx = tls().server_context();
    EXPECT_THAT(on_strand([&] { return error_of([&] { c->handshake(*ctx, [](auto&&) {}); }); }),
                EndsWith("invalid connection state"));
    EXPECT_THAT(on_strand([&] { return error_of([&] { c->async_peek([](auto&&, auto&&) {}); }); }),
                EndsWith("invalid connection state"));
}

TEST_F(PlainConn, ReadAfterAFailedHandshakeGoesToTheFailedStream) {
    auto c = network::client::conn_factory::construct_plain(accepted);
    asio::write(browser, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
    std::promise<boost::system::error_code> shaken;
    auto ctx = tls().server_context();
    on_strand([&] {
        c->handshake(*ctx, [&](const boost::system::error_code& ec) { shaken.set_value(ec); });
        return 0;
    });
    EXPECT_TRUE(shaken.get_future().get());
    browser.close();
    std::promise<io_result> read;
    on_strand([&] { c->async_read(into(read)); return 0; });
    EXPECT_TRUE(wait(read).first);
}

TEST_F(PlainConn, ShutdownSendEndsTheBrowsersReadAndIgnoresAClosedPeer) {
    auto c = network::client::conn_factory::construct_plain(accepted);
    on_strand([&] { c->shutdown_send(); return 0; });
    char byte;
    boost::system::error_code ec;
    browser.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, asio::error::eof);
    browser.close();
    EXPECT_NO_THROW(on_strand([&] { c->shutdown_send(); return 0; }));
}

TEST_F(PlainConn, ReadWaitingOnAnIdleBrowserGetsTheBytesThatArriveLaterInBoundedPieces) {
    auto c = network::client::conn_factory::construct_plain(accepted);
    std::string before;
    c->take_read(before, 5);  // nothing read yet: a fresh buffer holds zeros
    EXPECT_EQ(before, std::string(5, '\0'));
    EXPECT_THAT(error_of([&] { c->take_read(before, 8193); }), EndsWith("bytes_transferred is larger than the buffer"));

    std::promise<io_result> first;
    on_strand([&] { c->async_read(into(first)); return 0; });
    // on_strand returns with the read pending, before any byte exists.
    std::string request(20000, '\0');
    for (std::size_t i = 0; i < request.size(); ++i) request[i] = static_cast<char>('a' + i % 26);
    asio::write(browser, asio::buffer(request));
    const auto [ec, n] = wait(first);
    ASSERT_FALSE(ec);
    ASSERT_GT(n, 0u);
    ASSERT_LE(n, 8192u);
    std::string got;
    on_strand([&, n = n] { c->take_read(got, n); return 0; });
    got += read_exactly(*c, request.size() - got.size());
    EXPECT_EQ(got, request);
    EXPECT_EQ(c->counters().first, request.size());
}

// Between two requests a connection holds no buffer; the next request is read whether it came before
// the read began (taken at once) or after (waited for), in any order of the two, so also while the
// tries at once are left out after misses.
TEST_F(PlainConn, EachNextRequestIsReadWhetherItCameBeforeTheReadOrAfter) {
    auto c = network::client::conn_factory::construct_plain(accepted);
    const std::string arrivals = "AAAAAAAAAABBBABABBBBBBBBBBBBBBBBBBBBBAAB";  // A: after the read began, B: before
    for (std::size_t i = 0; i < arrivals.size(); ++i) {
        SCOPED_TRACE(i);
        const std::string request = "GET /" + std::to_string(i) + " HTTP/1.1\r\n\r\n";
        std::promise<io_result> read;
        if (arrivals[i] == 'B') {
            asio::write(browser, asio::buffer(request));
            ASSERT_TRUE(ostrany::test::wait_until_queued(accepted->native_handle(), request.size()));
            on_strand([&] { c->async_read(into(read)); return 0; });
        } else {
            on_strand([&] { c->async_read(into(read)); return 0; });
            asio::write(browser, asio::buffer(request));
        }
        const auto [ec, n] = wait(read);
        ASSERT_FALSE(ec) << ec.message();
        std::string got;
        on_strand([&, n = n] {
            c->take_read(got, n);
            c->release_buffers();
            return 0;
        });
        got += read_exactly(*c, request.size() - got.size());
        on_strand([&] { c->release_buffers(); return 0; });
        EXPECT_EQ(got, request);
    }
}

TEST_F(PlainConn, ReadWaitingOnAnIdleBrowserEndsWhenTheSocketClosesOrTheBrowserLeaves) {
    auto c = network::client::conn_factory::construct_plain(accepted);
    std::promise<io_result> closed;
    on_strand([&] { c->async_read(into(closed)); return 0; });
    on_strand([&] { accepted->close(); return 0; });  // what the session's time limit does
    EXPECT_EQ(wait(closed), (io_result{asio::error::operation_aborted, 0}));
}

TEST_F(PlainConn, ReadWaitingOnAnIdleBrowserSeesItsEnd) {
    auto c = network::client::conn_factory::construct_plain(accepted);
    std::promise<io_result> ended;
    on_strand([&] { c->async_read(into(ended)); return 0; });
    browser.close();
    EXPECT_EQ(wait(ended), (io_result{asio::error::eof, 0}));
}

// The first read of a connection takes what came with it at once: the bytes, then the end or the
// reset the browser left behind, as a read that waited would have seen them.
struct FirstRead : fixture {
    void check(bool reset) {
        auto c = network::client::conn_factory::construct_plain(accepted);
        asio::write(browser, asio::buffer(std::string("abc")));
        if (reset) {
            ASSERT_TRUE(ostrany::test::wait_until_queued(accepted->native_handle(), 3));  // in before the reset
            browser.set_option(asio::socket_base::linger(true, 0));
        }
        browser.close();
        ASSERT_TRUE(ostrany::test::wait_until_peer_ended(accepted->native_handle()));
        std::promise<io_result> first;
        on_strand([&] { c->async_read(into(first)); return 0; });
        const auto [ec, n] = wait(first);
        if (reset && ec) {
            EXPECT_EQ(ec, asio::error::connection_reset);  // a reset may discard what was not read yet
            return;
        }
        ASSERT_FALSE(ec) << ec.message();
        ASSERT_EQ(n, 3u);
        std::string got;
        on_strand([&, n = n] { c->take_read(got, n); return 0; });
        EXPECT_EQ(got, "abc");
        std::promise<io_result> second;
        on_strand([&] { c->async_read(into(second)); return 0; });
        const boost::system::error_code end =
            reset ? boost::system::error_code(asio::error::connection_reset) : boost::system::error_code(asio::error::eof);
        EXPECT_EQ(wait(second).first, end);
        EXPECT_EQ(c->counters().first, 3u);
    }
};

TEST_F(FirstRead, FindsTheBytesAndTheEndThatCameWithTheConnection) { check(false); }
TEST_F(FirstRead, FindsTheBytesAndTheResetThatCameWithTheConnection) { check(true); }

TEST_F(FirstRead, OfABrowserThatLeftWithoutAByteIsTheEnd) {
    auto c = network::client::conn_factory::construct_plain(accepted);
    browser.close();
    ASSERT_TRUE(ostrany::test::wait_until_peer_ended(accepted->native_handle()));
    std::promise<io_result> first;
    on_strand([&] { c->async_read(into(first)); return 0; });
    EXPECT_EQ(wait(first), (io_result{asio::error::eof, 0}));
    EXPECT_EQ(c->counters().first, 0u);
}

TEST_F(PlainConn, PumpReadsTakeUpTo64KiBAndTheConnectionGivesItsBuffersBackWhenIdle) {
    auto c = network::client::conn_factory::construct_plain(accepted);
    std::string sent(300000, '\0');
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 17 + 5);
    asio::write(browser, asio::buffer(sent));
    // The receive queue holds only part of it until it is read: enough that a pump read finds more than a head
    // read takes.
    ASSERT_TRUE(ostrany::test::wait_until_queued(accepted->native_handle(), 3 * 8192));
    std::string got;
    auto one_read = [&] {
        std::promise<io_result> done;
        on_strand([&] { c->async_read(into(done)); return 0; });
        const auto [ec, n] = wait(done);
        if (ec) throw boost::system::system_error(ec);
        on_strand([&, n = n] { c->take_read(got, n); return 0; });
        return n;
    };
    EXPECT_LE(one_read(), 8192u);
    on_strand([&] { c->pump_reads(true); return 0; });
    const auto large = one_read();
    EXPECT_GT(large, 8192u);
    EXPECT_LE(large, network::client::pump_read_size);
    EXPECT_THAT(error_of([&] { on_strand([&] { std::string x; c->take_read(x, network::client::pump_read_size + 1); return 0; }); }),
                EndsWith("bytes_transferred is larger than the buffer"));
    on_strand([&] { c->pump_reads(false); return 0; });
    EXPECT_LE(one_read(), 8192u);
    // Between requests: no buffer is held, and the next read waits for bytes and takes a new one.
    on_strand([&] { c->release_buffers(); return 0; });
    EXPECT_LE(one_read(), 8192u);
    while (got.size() < sent.size()) one_read();
    EXPECT_EQ(got, sent);
    EXPECT_EQ(c->counters().first, sent.size());
}

// Lent bytes stay where the read put them, the pump buffer with them, until they are given back
// zeroed; nothing may read into that buffer or take from it before.
TEST_F(PlainConn, LentBytesStayInPlaceUntilGivenBackZeroed) {
    auto c = network::client::conn_factory::construct_plain(accepted);
    const std::string sent(100000, 'b');  // more than one pump read
    asio::write(browser, asio::buffer(sent));
    ASSERT_TRUE(ostrany::test::wait_until_queued(accepted->native_handle(), 3 * 8192));
    on_strand([&] { c->pump_reads(true); return 0; });
    std::promise<io_result> done;
    on_strand([&] { c->async_read(into(done)); return 0; });
    const auto got = wait(done).second;
    ASSERT_GT(got, 8192u);
    on_strand([&] {
        EXPECT_THAT(error_of([&] { (void)c->lend_read(0); }), EndsWith("bytes_transferred is zero"));
        const std::string_view lent = c->lend_read(got);
        EXPECT_EQ(lent, std::string(got, 'b'));
        EXPECT_THAT(error_of([&] { (void)c->lend_read(got); }), EndsWith("lent already"));
        EXPECT_THAT(error_of([&] { std::string x; c->take_read(x, got); }), EndsWith("lent"));
        EXPECT_THAT(error_of([&] { c->async_read([](const boost::system::error_code&, std::size_t) {}); }),
                    EndsWith("a read started while the last one's bytes are lent"));
        // Neither the end of pumping nor the wait for the next request takes the buffer away.
        c->pump_reads(false);
        c->release_buffers();
        EXPECT_EQ(lent, std::string(got, 'b'));
        c->pump_reads(true);
        c->return_read();
        EXPECT_EQ(lent, std::string(got, '\0'));
        return 0;
    });
    EXPECT_EQ(got + read_exactly(*c, sent.size() - got).size(), sent.size());
}

// The proxy side of a TLS connection as the TLS listener hands it over: already handshaken.
std::shared_ptr<network::client::tls_stream> handshaken(fixture& f, std::shared_ptr<ssl::context> ctx,
                                                        ssl::stream<tcp::socket&>& browser_tls) {
    auto stream = std::make_shared<network::client::tls_stream>(std::move(*f.accepted), *ctx);
    std::promise<boost::system::error_code> done;
    asio::post(f.strand, [&] {
        stream->async_handshake(ssl::stream_base::server, [&](const boost::system::error_code& ec) { done.set_value(ec); });
    });
    browser_tls.handshake(ssl::stream_base::client);
    EXPECT_FALSE(done.get_future().get());
    return stream;
}

TEST_F(SecureConn, RunsTlsInsideTlsAndNeverPeeks) {
    auto server_ctx = tls().server_context();
    auto client_ctx = tls().client_context();
    ssl::stream<tcp::socket&> outer(browser, client_ctx);
    auto stream = handshaken(*this, server_ctx, outer);
    auto c = std::make_shared<network::client::secure_conn>(stream);
    EXPECT_EQ(c->address(), "127.0.0.1_" + std::to_string(browser.local_endpoint().port()));
    EXPECT_THAT(on_strand([&] { return error_of([&] { c->async_peek([](auto&&, auto&&) {}); }); }),
                EndsWith("invalid connection state"));

    std::promise<std::string> browser_got;
    std::thread browser_side([&] {
        try {
            ssl::stream<ssl::stream<tcp::socket&>&> inner(outer, client_ctx);
            inner.handshake(ssl::stream_base::client);
            asio::write(inner, asio::buffer(std::string("nested")));
            std::string reply(4, '\0');
            asio::read(inner, asio::buffer(reply));
            browser_got.set_value(reply);
        } catch (...) {
            browser_got.set_exception(std::current_exception());
        }
    });
    std::promise<boost::system::error_code> shaken;
    on_strand([&] {
        c->handshake(*server_ctx, [&](const boost::system::error_code& ec) { shaken.set_value(ec); });
        return 0;
    });
    EXPECT_FALSE(shaken.get_future().get());
    EXPECT_EQ(read_exactly(*c, 6), "nested");
    const std::string pong = "pong";
    std::promise<io_result> written;
    on_strand([&] { c->async_write(pong, into(written)); return 0; });
    EXPECT_FALSE(wait(written).first);
    EXPECT_EQ(browser_got.get_future().get(), "pong");
    browser_side.join();
    on_strand([&] { c->shutdown_send(); return 0; });  // nothing on a TLS connection
}

TEST_F(ThrottledConn, AttachingChecksItsParts) {
    auto timer = std::make_shared<asio::steady_timer>(strand);
    auto throttler = network::throttler_factory::instance({});
    EXPECT_THAT(error_of([&] { network::client::conn_factory::construct_throttled_plain(accepted, nullptr, timer); }),
                EndsWith("throttler is null"));
    EXPECT_THAT(error_of([&] { network::client::conn_factory::construct_throttled_plain(accepted, throttler, nullptr); }),
                EndsWith("throttle_timer is null"));
    auto c = std::make_shared<network::client::plain_conn>(accepted);
    c->attach_throttle(throttler, timer);
    EXPECT_THAT(error_of([&] { c->attach_throttle(throttler, timer); }), EndsWith("throttler_ is not null"));
}

TEST_F(ThrottledConn, DelayedWriteWaitsAndCountsOnlyWhenItStarts) {
    auto c = std::make_shared<network::client::plain_conn>(accepted);
    std::vector<std::pair<std::string, std::uint64_t>> asked;
    c->attach_throttle(
        [&](const std::string& address, std::uint64_t bytes) {
            asked.emplace_back(address, bytes);
            return network::client::write_delay{true, 250};
        },
        std::make_shared<asio::steady_timer>(strand));
    const std::string data(1000, 'd');
    std::promise<io_result> written;
    const auto started = std::chrono::steady_clock::now();
    on_strand([&] { c->async_write(data, into(written)); return 0; });
    EXPECT_EQ(c->counters().second, 0u);
    EXPECT_EQ(wait(written), (io_result{{}, 1000}));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
    EXPECT_EQ(c->counters().second, 1000u);
    EXPECT_EQ(browser_reads(1000), data);
    EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::uint64_t>>{{"127.0.0.1", 1000}}));
}

TEST_F(ThrottledConn, RequiredDelayOfZeroIsRefused) {
    auto c = std::make_shared<network::client::plain_conn>(accepted);
    c->attach_throttle([](const std::string&, std::uint64_t) { return network::client::write_delay{true, 0}; },
                       std::make_shared<asio::steady_timer>(strand));
    const std::string data = "x";
    bool called = false;
    EXPECT_THAT(on_strand([&] { return error_of([&] { c->async_write(data, [&](auto&&, auto&&) { called = true; }); }); }),
                EndsWith("unexpected delay <= 0 when throttling is required"));
    EXPECT_FALSE(called);
}

TEST_F(ThrottledConn, ANewerDelayedWriteAbortsTheWaitingOne) {
    captured_log log;
    auto c = std::make_shared<network::client::plain_conn>(accepted);
    c->attach_throttle([](const std::string&, std::uint64_t) { return network::client::write_delay{true, 100}; },
                       std::make_shared<asio::steady_timer>(strand));
    const std::string first = "first", second = "second";
    std::promise<io_result> first_done, second_done;
    on_strand([&] {
        c->async_write(first, into(first_done));
        c->async_write(second, into(second_done));
        return 0;
    });
    EXPECT_EQ(wait(first_done), (io_result{asio::error::operation_aborted, 0}));
    EXPECT_EQ(wait(second_done), (io_result{{}, 6}));
    EXPECT_EQ(browser_reads(6), "second");
    EXPECT_THAT(log.text.str(), HasSubstr("plain_conn::handle_throttle_timer - ignoring unexpected exception "
                                          "src/libs/network_client/plain_conn("));
    EXPECT_THAT(log.text.str(), HasSubstr("panic: timer operation aborted"));
    EXPECT_EQ(c->counters().second, 6u);
}

TEST_F(ThrottledConn, ASecondWriteWhileOneIsOnTheWireIsRefused) {
    auto c = network::client::conn_factory::construct_plain(accepted);
    const std::string big(8 << 20, 'b');  // more than the socket buffers take at once
    std::promise<io_result> done;
    const std::string more = "more";
    EXPECT_THAT(on_strand([&] {
                    c->async_write(big, into(done));
                    return error_of([&] { c->async_write(more, [](auto&&, auto&&) {}); });
                }),
                EndsWith("a write is already in progress"));
    browser.close();
    EXPECT_TRUE(wait(done).first);
}

}  // namespace
