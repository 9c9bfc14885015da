// The opaque tunnel driven over real loopback connections: a session that already holds its browser
// and origin connections, as the origin connector leaves it, with the test's own sockets as peers.
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "libs.core/protocol/factory.hpp"
#include "libs/history/collector.hpp"
#include "libs/network_client/basic_conn.hpp"
#include "libs/network_client/conn.hpp"
#include "libs/network_origin/plain_conn.hpp"
#include "libs/network_session/responder.hpp"
#include "libs/network_session/steps.hpp"
#include "tests/unit/support/blocking_processor.hpp"
#include "tests/unit/support/bytes.hpp"
#include "tests/unit/support/session_fixture.hpp"
#include "tests/unit/support/tls_material.hpp"
#include "tests/unit/support/socket_events.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::StartsWith;

using ostrany::test::captured_history;

void receive_timeout(tcp::socket& s, std::chrono::milliseconds limit) {
    timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Reads until the peer ends (or resets, or the receive time-out runs out); returns the bytes and the
// error that ended the reading.
std::pair<std::string, boost::system::error_code> read_to_end(tcp::socket& s) {
    std::string got;
    char buf[16384];
    boost::system::error_code ec;
    for (;;) {
        const auto n = s.read_some(asio::buffer(buf), ec);
        got.append(buf, n);
        if (ec) return {got, ec};
    }
}

std::string read_exactly(tcp::socket& s, std::size_t n) {
    std::string got(n, '\0');
    asio::read(s, asio::buffer(got));
    return got;
}

std::string read_head(tcp::socket& s) {
    std::string got;
    char c;
    while (got.find("\r\n\r\n") == std::string::npos) {
        asio::read(s, asio::buffer(&c, 1));
        got += c;
    }
    return got;
}

// One session on its strand with a browser connection and an origin connection, both connected
// over loopback to sockets the test holds.
struct tunnel_fixture {
    std::shared_ptr<ostrany::test::owned_context> ios = std::make_shared<ostrany::test::owned_context>();
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(*ios);
    std::shared_ptr<network::strand_type> strand = std::make_shared<network::strand_type>(asio::make_strand(*ios));
    std::shared_ptr<captured_history> history = std::make_shared<captured_history>();
    ostrany::test::temp_folder folder{"ostrany-tunnel"};
    int debug_flags = 0;  // given before the session is made
    std::shared_ptr<network::session> session = std::make_shared<network::session>(ios, strand, [this] {
        auto services = ostrany::test::session_services(folder.path, history);
        services.settings.debugging.flags = debug_flags;
        return services;
    }());
    std::weak_ptr<network::session> watched = session;

    asio::io_context peers;
    tcp::socket browser{peers};
    tcp::socket origin{peers};
    std::shared_ptr<asio::ssl::context> server_tls;
    std::shared_ptr<asio::ssl::context> client_tls;
    std::unique_ptr<asio::ssl::stream<tcp::socket&>> secure_browser;
    std::thread thread;
    // The proxy's own ends of the two connections (the session owns them).
    std::weak_ptr<tcp::socket> proxy_browser_end;
    std::weak_ptr<tcp::socket> proxy_origin_end;

    // `throttle`: the browser connection is plain and asks it before each write.
    explicit tunnel_fixture(bool secure = false, network::client::delay_source throttle = {}, int debug = 0)
        : debug_flags(debug) {
        auto accepted = ostrany::test::accept_browser(browser, strand);
        auto towards_origin = ostrany::test::connect_origin(origin, strand);
        proxy_browser_end = accepted;
        proxy_origin_end = towards_origin;
        receive_timeout(browser, 5s);
        receive_timeout(origin, 5s);

        if (secure) {
            const auto ca = ostrany::test::make_authority("Tunnel Test CA");
            const auto leaf = ostrany::test::make_leaf(ca, "proxy.test", false);
            server_tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
            server_tls->use_certificate_chain(asio::buffer(leaf.certificate));
            server_tls->use_private_key(asio::buffer(leaf.key), asio::ssl::context::pem);
            client_tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
            auto stream = std::make_shared<network::tls_stream>(std::move(*accepted), *server_tls);
            secure_browser = std::make_unique<asio::ssl::stream<tcp::socket&>>(browser, *client_tls);
            secure_browser->set_verify_mode(asio::ssl::verify_none);
            std::thread server([&] { stream->handshake(asio::ssl::stream_base::server); });
            secure_browser->handshake(asio::ssl::stream_base::client);
            server.join();
            network::accepted_peer peer;
            peer.sacceptee = stream;
            session->browser().accepted(peer);
            session->browser().attach(network::client::conn_factory::construct_secure(stream));
        } else {
            network::accepted_peer peer;
            peer.acceptee = accepted;
            session->browser().accepted(peer);
            if (throttle) {
                auto throttled = std::make_shared<network::client::plain_conn>(accepted);
                throttled->attach_throttle(std::move(throttle), std::make_shared<asio::steady_timer>(*strand));
                session->browser().attach(throttled);
            } else {
                session->browser().attach(network::client::conn_factory::construct_plain(accepted));
            }
        }
        session->origin().connected(std::make_shared<network::origin::plain_conn>(towards_origin),
                                    {"localhost", "443"});
        auto& tx = session->tx();
        // Every session has its policy from the accept on.
        tx.use(std::make_shared<ostrany::test::blocking_processor>(std::set<std::string>{}));
        tx.first();
        tx.flow().style = br::proxy_style;
        tx.flow().request = std::make_shared<br::request>();
        http::factory::construct_request("CONNECT localhost:443 HTTP/1.1\r\nHost: localhost:443\r\n\r\n",
                                         br::proxy_style, tx.flow().request);
        thread = std::thread([this] { ios->run(); });
    }

    ~tunnel_fixture() {
        work.reset();
        ios->stop();
        thread.join();
        ios->discard_pending();
    }

    // Hands the session to the tunnel, as the origin connector does, and lets go of it.
    void start(std::string extra = {}) {
        asio::post(*strand, [s = std::move(session), extra = std::move(extra)] {
            network::steps::start_opaque_tunnel(s, extra);
        });
    }

    // Waits until the session is gone (both connections closed, transaction recorded).
    bool ended(std::chrono::milliseconds limit = 10s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!watched.expired()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    // The recorded transactions, once there is one.
    std::vector<network::flow> flows() {
        ostrany::test::wait_until([&] { return !history->flows().empty(); });
        return history->flows();
    }
};

std::string header_block(const std::string& head) {
    std::string out;
    std::size_t pos = head.find("\r\n") + 2;
    while (pos < head.size()) {
        const auto end = head.find("\r\n", pos);
        if (end == pos) break;
        out += head.substr(pos, head.find(':', pos) - pos) + ";";
        pos = end + 2;
    }
    return out;
}

TEST(OpaqueTunnel, AnswersTheExact200HeadAndCarriesBytesBothWays) {
    tunnel_fixture f;
    f.start();
    const auto head = read_head(f.browser);
    EXPECT_THAT(head, StartsWith("HTTP/1.1 200 Connection Established\r\nX-Ostrany-Version: 4.9\r\n"));
    EXPECT_EQ(header_block(head),
              "X-Ostrany-Version;X-Ostrany-SessionID;X-Ostrany-RequestID;X-Ostrany-RequestTimings;X-Ostrany-ScanTimings;");

    // Browser first, then origin, then both ways at once with more than one read's worth.
    asio::write(f.browser, asio::buffer(std::string("hello origin")));
    EXPECT_EQ(read_exactly(f.origin, 12), "hello origin");
    asio::write(f.origin, asio::buffer(std::string("hello browser")));
    EXPECT_EQ(read_exactly(f.browser, 13), "hello browser");
    std::string up(300000, '\0'), down(500000, '\0');
    for (std::size_t i = 0; i < up.size(); ++i) up[i] = static_cast<char>(i * 7);
    for (std::size_t i = 0; i < down.size(); ++i) down[i] = static_cast<char>(i * 13 + 1);
    auto writer = std::async(std::launch::async, [&] { asio::write(f.origin, asio::buffer(down)); });
    auto up_writer = std::async(std::launch::async, [&] { asio::write(f.browser, asio::buffer(up)); });
    EXPECT_EQ(read_exactly(f.browser, down.size()), down);
    EXPECT_EQ(read_exactly(f.origin, up.size()), up);
    writer.get();
    up_writer.get();

    // The browser ends first: the origin sees the end, and what it still sends reaches the browser.
    f.browser.shutdown(tcp::socket::shutdown_send);
    const auto [to_origin, origin_end] = read_to_end(f.origin);
    EXPECT_EQ(to_origin, "");
    EXPECT_EQ(origin_end, asio::error::eof);
    asio::write(f.origin, asio::buffer(std::string("late answer")));
    f.origin.shutdown(tcp::socket::shutdown_send);
    const auto [to_browser, browser_end] = read_to_end(f.browser);
    EXPECT_EQ(to_browser, "late answer");
    EXPECT_EQ(browser_end, asio::error::eof);
    ASSERT_TRUE(f.ended());

    const auto flows = f.flows();
    ASSERT_EQ(flows.size(), 1u);
    const auto& flow = flows[0];
    ASSERT_TRUE(flow.response);
    EXPECT_EQ(flow.response->code, 200);
    EXPECT_EQ(flow.response->code_str, "Connection Established");
    EXPECT_EQ(flow.response->version, "HTTP/1.1");
    EXPECT_EQ(flow.meta.cread, 12 + up.size());
    EXPECT_EQ(flow.meta.cwritten, head.size() + 13 + down.size() + 11);
    EXPECT_EQ(flow.meta.owritten, 12 + up.size());
    EXPECT_EQ(flow.meta.oread, 13 + down.size() + 11);
    EXPECT_NE(flow.timings.ttfbo.end, 0);
    EXPECT_EQ(flow.timings.ttfbo.end, flow.timings.ttfbc.end);
}

TEST(OpaqueTunnel, BothConnectionsSendEachPieceAtOnce) {
    // Nagle's wait for the previous write's acknowledgement would hold every second 8 KiB piece of a
    // larger message until the peer's delayed acknowledgement, tens of milliseconds per round trip.
    tunnel_fixture f;
    f.start();
    read_head(f.browser);
    asio::write(f.browser, asio::buffer(std::string("ping")));
    EXPECT_EQ(read_exactly(f.origin, 4), "ping");
    asio::ip::tcp::no_delay browser_side, origin_side;
    const auto browser_end = f.proxy_browser_end.lock();
    const auto origin_end = f.proxy_origin_end.lock();
    ASSERT_TRUE(browser_end && origin_end);
    browser_end->get_option(browser_side);
    origin_end->get_option(origin_side);
    EXPECT_TRUE(browser_side.value());
    EXPECT_TRUE(origin_side.value());
    f.browser.close();
    f.origin.close();
    EXPECT_TRUE(f.ended());
}

TEST(OpaqueTunnel, OriginEndsFirstAndTheBrowserStillReachesIt) {
    tunnel_fixture f;
    f.start();
    read_head(f.browser);
    asio::write(f.origin, asio::buffer(std::string("bye")));
    f.origin.shutdown(tcp::socket::shutdown_send);
    const auto [to_browser, browser_end] = read_to_end(f.browser);
    EXPECT_EQ(to_browser, "bye");
    EXPECT_EQ(browser_end, asio::error::eof);
    asio::write(f.browser, asio::buffer(std::string("still here")));
    EXPECT_EQ(read_exactly(f.origin, 10), "still here");
    f.browser.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(read_to_end(f.origin).second, asio::error::eof);
    ASSERT_TRUE(f.ended());
    const auto flows = f.flows();
    ASSERT_EQ(flows.size(), 1u);
    ASSERT_TRUE(flows[0].response);
    EXPECT_EQ(flows[0].response->code, 200);
    EXPECT_EQ(flows[0].meta.oread, 3u);
    EXPECT_EQ(flows[0].meta.owritten, 10u);
}

TEST(OpaqueTunnel, BytesBehindTheConnectHeadGetTheBadRequestPage) {
    tunnel_fixture f;
    f.start("GET / HTTP/1.1\r\n<x>");
    const auto [reply, end] = read_to_end(f.browser);
    EXPECT_THAT(reply, StartsWith("HTTP/1.1 400 Bad Request\r\n"));
    EXPECT_THAT(reply, HasSubstr("additional data after connect request for opaque tunnel was found in the client "
                                 "socket: GET / HTTP/1.1\r\n&lt;x&gt;"));
    ASSERT_TRUE(f.ended());
    EXPECT_EQ(read_to_end(f.origin).first, "");
    const auto flows = f.flows();
    ASSERT_EQ(flows.size(), 1u);
    ASSERT_TRUE(flows[0].response);
    EXPECT_EQ(flows[0].response->code, 400);
}

TEST(OpaqueTunnel, AnOriginResetClosesTheBrowserConnectionToo) {
    tunnel_fixture f;
    f.start();
    read_head(f.browser);
    asio::write(f.origin, asio::buffer(std::string("partial")));
    EXPECT_EQ(read_exactly(f.browser, 7), "partial");
    f.origin.set_option(asio::socket_base::linger(true, 0));
    f.origin.close();  // RST
    const auto [rest, end] = read_to_end(f.browser);
    EXPECT_EQ(rest, "");
    EXPECT_TRUE(end == asio::error::eof || end == asio::error::connection_reset) << end.message();
    ASSERT_TRUE(f.ended());
    EXPECT_EQ(f.flows().size(), 1u);
}

TEST(OpaqueTunnel, ABrowserResetClosesTheOriginConnectionToo) {
    tunnel_fixture f;
    f.start();
    read_head(f.browser);
    f.browser.set_option(asio::socket_base::linger(true, 0));
    f.browser.close();
    const auto [rest, end] = read_to_end(f.origin);
    EXPECT_EQ(rest, "");
    EXPECT_TRUE(end == asio::error::eof || end == asio::error::connection_reset) << end.message();
    ASSERT_TRUE(f.ended());
    EXPECT_EQ(f.flows().size(), 1u);
}

TEST(OpaqueTunnel, IdleLimitsCloseBothConnections) {
    struct row {
        const char* name;
        bool browser_half_closes;
    } rows[] = {{"both directions idle", false}, {"after the browser ended", true}};
    for (const auto& r : rows) {
        tunnel_fixture f;
        // Only the limit that applies is short.
        f.session->services().limits.tunnel_idle = r.browser_half_closes ? 30s : 300ms;
        f.session->services().limits.tunnel_half_closed = r.browser_half_closes ? 300ms : 30s;
        const auto started = std::chrono::steady_clock::now();
        f.start();
        read_head(f.browser);
        if (r.browser_half_closes) {
            f.browser.shutdown(tcp::socket::shutdown_send);
            EXPECT_EQ(read_to_end(f.origin).second, asio::error::eof) << r.name;
        }
        EXPECT_EQ(read_to_end(f.browser).second, asio::error::eof) << r.name;
        EXPECT_TRUE(f.ended()) << r.name;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << r.name;
        if (!r.browser_half_closes) {
            EXPECT_EQ(read_to_end(f.origin).second, asio::error::eof) << r.name;
        }
        EXPECT_EQ(f.flows().size(), 1u) << r.name;
    }
}

TEST(OpaqueTunnel, TrafficKeepsTheTunnelOpenPastTheIdleLimit) {
    tunnel_fixture f;
    f.session->services().limits.tunnel_idle = 300ms;
    f.session->services().limits.write_progress = 300ms;
    f.start();
    read_head(f.browser);
    for (int i = 0; i < 8; ++i) {  // 1.2 s of traffic, one way and the other
        std::this_thread::sleep_for(150ms);
        auto& from = i % 2 ? f.origin : f.browser;
        auto& to = i % 2 ? f.browser : f.origin;
        asio::write(from, asio::buffer(std::string("tick")));
        ASSERT_EQ(read_exactly(to, 4), "tick") << i;
    }
    EXPECT_FALSE(f.ended(0ms));
    EXPECT_EQ(read_to_end(f.browser).second, asio::error::eof);  // then idle: closed
    EXPECT_TRUE(f.ended());
}

TEST(OpaqueTunnel, AWriteWithoutProgressClosesTheTunnel) {
    tunnel_fixture f;
    f.session->services().limits.tunnel_idle = 30s;
    f.session->services().limits.write_progress = 300ms;
    const int small = 4096;
    ::setsockopt(f.origin.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    f.start();
    read_head(f.browser);
    // The origin reads nothing: the browser's bytes pile up until the proxy's write to it stalls.
    f.browser.non_blocking(true);
    const std::string chunk(65536, 'x');
    const auto until = std::chrono::steady_clock::now() + 5s;
    boost::system::error_code ec;
    while (!f.ended(0ms) && std::chrono::steady_clock::now() < until) {
        f.browser.write_some(asio::buffer(chunk), ec);
        if (ec && ec != asio::error::would_block) break;
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(f.ended());
    EXPECT_EQ(f.flows().size(), 1u);
}

TEST(OpaqueTunnel, OnATlsBrowserConnectionTheOriginsEndSendsCloseNotify) {
    tunnel_fixture f(true);
    f.start();
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos) {
        asio::read(*f.secure_browser, asio::buffer(&c, 1));
        head += c;
    }
    EXPECT_THAT(head, StartsWith("HTTP/1.1 200 Connection Established\r\n"));
    asio::write(*f.secure_browser, asio::buffer(std::string("up")));
    EXPECT_EQ(read_exactly(f.origin, 2), "up");
    asio::write(f.origin, asio::buffer(std::string("down")));
    f.origin.shutdown(tcp::socket::shutdown_send);
    std::string got;
    boost::system::error_code ec;
    char buf[256];
    for (;;) {
        const auto n = f.secure_browser->read_some(asio::buffer(buf), ec);
        got.append(buf, n);
        if (ec) break;
    }
    EXPECT_EQ(got, "down");
    EXPECT_EQ(ec, asio::error::eof) << ec.message();  // close_notify, not a cut connection
    ASSERT_TRUE(f.ended());
    const auto flows = f.flows();
    ASSERT_EQ(flows.size(), 1u);
    ASSERT_TRUE(flows[0].response);
    EXPECT_EQ(flows[0].response->code, 200);
}

using ostrany::test::random_bytes;
using ostrany::test::sha256_of;

TEST(OpaqueTunnel, LargeTransfersBothWaysArriveWholeWithExactCounts) {
    for (const bool secure : {false, true}) {
        SCOPED_TRACE(secure ? "TLS browser connection" : "plain browser connection");
        tunnel_fixture f(secure);
        f.start();
        std::string head;
        char c;
        while (head.find("\r\n\r\n") == std::string::npos) {
            if (secure)
                asio::read(*f.secure_browser, asio::buffer(&c, 1));
            else
                asio::read(f.browser, asio::buffer(&c, 1));
            head += c;
        }
        // Many times what one read takes, and not a multiple of it.
        const std::string up = random_bytes((3u << 20) + 777, 1), down = random_bytes((5u << 20) + 4321, 2);
        // One way, then the other: the browser's TLS stream is used by one thread at a time.
        auto up_writer = std::async(std::launch::async, [&] {
            if (secure)
                asio::write(*f.secure_browser, asio::buffer(up));
            else
                asio::write(f.browser, asio::buffer(up));
        });
        const std::string at_origin = read_exactly(f.origin, up.size());
        up_writer.get();
        auto writer = std::async(std::launch::async, [&] { asio::write(f.origin, asio::buffer(down)); });
        std::string at_browser(down.size(), '\0');
        if (secure)
            asio::read(*f.secure_browser, asio::buffer(at_browser));
        else
            asio::read(f.browser, asio::buffer(at_browser));
        writer.get();
        f.origin.shutdown(tcp::socket::shutdown_send);
        EXPECT_TRUE(sha256_of(at_origin) == sha256_of(up));
        EXPECT_TRUE(sha256_of(at_browser) == sha256_of(down));
        if (!secure) f.browser.shutdown(tcp::socket::shutdown_send);
        ASSERT_TRUE(f.ended(5s));
        const auto flows = f.flows();
        ASSERT_EQ(flows.size(), 1u);
        EXPECT_EQ(flows[0].meta.owritten, up.size());
        EXPECT_EQ(flows[0].meta.oread, down.size());
        if (!secure) {
            EXPECT_EQ(flows[0].meta.cread, up.size());
            EXPECT_EQ(flows[0].meta.cwritten, head.size() + down.size());
        }
    }
}

TEST(OpaqueTunnel, AStalledWriteClosesTheTunnelWhileTheOtherDirectionKeepsMoving) {
    tunnel_fixture f;
    f.session->services().limits.tunnel_idle = 30s;
    f.session->services().limits.write_progress = 300ms;
    const int small = 4096;
    ::setsockopt(f.origin.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    f.start();
    read_head(f.browser);
    // The origin reads nothing but keeps sending: reads arrive from it, and writes to the browser
    // complete, while the write towards the origin makes no progress.
    f.browser.non_blocking(true);
    const std::string chunk(65536, 'x');
    char buf[65536];
    std::size_t delivered = 0;
    const auto started = std::chrono::steady_clock::now();
    boost::system::error_code ec;
    while (!f.ended(0ms) && std::chrono::steady_clock::now() < started + 5s) {
        f.browser.write_some(asio::buffer(chunk), ec);
        if (ec && ec != asio::error::would_block) break;
        asio::write(f.origin, asio::buffer(std::string("tick")), ec);
        if (ec) break;
        delivered += f.browser.read_some(asio::buffer(buf), ec);
        if (ec && ec != asio::error::would_block) break;
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(f.ended());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_GT(delivered, 0u);  // the other direction did move meanwhile
    EXPECT_EQ(f.flows().size(), 1u);
}

void write_in_pieces(tcp::socket& s, const std::string& data, std::size_t piece) {
    for (std::size_t at = 0; at < data.size(); at += piece)
        asio::write(s, asio::buffer(data.data() + at, std::min(piece, data.size() - at)));
}

// Two plain ends: the bytes go through in whole pieces, in order, counted exactly, and each end is
// passed on only after everything sent before it.
TEST(OpaqueTunnel, PlainEndsMoveWholePiecesWithExactCountsAndHalfCloseOrder) {
    for (const bool browser_ends_first : {true, false}) {
        SCOPED_TRACE(browser_ends_first ? "the browser ends first" : "the origin ends first");
        tunnel_fixture f;
        f.start();
        const auto head = read_head(f.browser);
        asio::write(f.browser, asio::buffer(std::string("x")));
        EXPECT_EQ(read_exactly(f.origin, 1), "x");
        const std::string up = random_bytes(40u * 65536, 3), down = random_bytes(56u * 65536 + 1, 4);
        auto up_writer = std::async(std::launch::async, [&] { write_in_pieces(f.browser, up, 65536); });
        auto down_writer = std::async(std::launch::async, [&] { write_in_pieces(f.origin, down, 65536); });
        auto at_origin = std::async(std::launch::async, [&] { return read_exactly(f.origin, up.size()); });
        const std::string at_browser = read_exactly(f.browser, down.size());
        up_writer.get();
        down_writer.get();
        EXPECT_TRUE(sha256_of(at_origin.get()) == sha256_of(up));
        EXPECT_TRUE(sha256_of(at_browser) == sha256_of(down));

        auto& first = browser_ends_first ? f.browser : f.origin;
        auto& second = browser_ends_first ? f.origin : f.browser;
        // Bytes just before the end arrive, and then the end itself; the other side still talks.
        asio::write(first, asio::buffer(std::string("last")));
        first.shutdown(tcp::socket::shutdown_send);
        const auto [before_end, end] = read_to_end(second);
        EXPECT_EQ(before_end, "last");
        EXPECT_EQ(end, asio::error::eof);
        asio::write(second, asio::buffer(std::string("late answer")));
        second.shutdown(tcp::socket::shutdown_send);
        const auto [late, late_end] = read_to_end(first);
        EXPECT_EQ(late, "late answer");
        EXPECT_EQ(late_end, asio::error::eof);
        ASSERT_TRUE(f.ended(5s));

        const auto flows = f.flows();
        ASSERT_EQ(flows.size(), 1u);
        const std::size_t up_extra = 1 + (browser_ends_first ? 4 : 11), down_extra = browser_ends_first ? 11 : 4;
        EXPECT_EQ(flows[0].meta.cread, up.size() + up_extra);
        EXPECT_EQ(flows[0].meta.owritten, up.size() + up_extra);
        EXPECT_EQ(flows[0].meta.oread, down.size() + down_extra);
        EXPECT_EQ(flows[0].meta.cwritten, head.size() + down.size() + down_extra);
        EXPECT_NE(flows[0].timings.ttfbo.end, 0);
    }
}

// A peer that reads slowly fills its socket: each piece then leaves in parts, and every part must go on
// from where the last one stopped, in both directions, with the counts still exact.
TEST(OpaqueTunnel, PiecesThatLeaveInPartsArriveWholeAndInOrder) {
    for (const bool towards_browser : {true, false}) {
        SCOPED_TRACE(towards_browser ? "a slow browser" : "a slow origin");
        tunnel_fixture f;
        auto& reader = towards_browser ? f.browser : f.origin;
        auto& writer_end = towards_browser ? f.origin : f.browser;
        // Fixed small buffers on the way to the reader, so the proxy's socket fills again and again.
        const int small = 16384;
        const auto proxy_end = (towards_browser ? f.proxy_browser_end : f.proxy_origin_end).lock();
        ASSERT_TRUE(proxy_end);
        ::setsockopt(proxy_end->native_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        ::setsockopt(reader.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        f.start();
        const auto head = read_head(f.browser);
        const std::string data = random_bytes((1u << 20) + 333, towards_browser ? 6 : 7);
        auto writer = std::async(std::launch::async, [&] { asio::write(writer_end, asio::buffer(data)); });
        std::string got;
        char buf[4096];
        for (int reads = 1; got.size() < data.size(); ++reads) {
            got.append(buf, reader.read_some(asio::buffer(buf)));
            if (reads % 16 == 0) std::this_thread::sleep_for(1ms);
        }
        writer.get();
        EXPECT_TRUE(sha256_of(got) == sha256_of(data));
        f.browser.shutdown(tcp::socket::shutdown_send);
        f.origin.shutdown(tcp::socket::shutdown_send);
        ASSERT_TRUE(f.ended(5s));
        const auto flows = f.flows();
        ASSERT_EQ(flows.size(), 1u);
        EXPECT_EQ(flows[0].meta.cwritten, head.size() + (towards_browser ? data.size() : 0));
        EXPECT_EQ(flows[0].meta.oread, towards_browser ? data.size() : 0);
        EXPECT_EQ(flows[0].meta.cread, towards_browser ? 0 : data.size());
        EXPECT_EQ(flows[0].meta.owritten, towards_browser ? 0 : data.size());
    }
}

// A throttled browser connection keeps its throttle: each write to it still asks for its delay.
TEST(OpaqueTunnel, AThrottledBrowserConnectionStillWaitsItsDelays) {
    std::atomic<std::uint64_t> asked{0}, asked_bytes{0};
    tunnel_fixture f(false, [&](const std::string&, std::uint64_t bytes) {
        ++asked;
        asked_bytes += bytes;
        return network::client::write_delay{true, 5};
    });
    f.start();
    const auto head = read_head(f.browser);
    const std::string down = random_bytes(3u * 65536 + 5, 5);
    auto writer = std::async(std::launch::async, [&] {
        write_in_pieces(f.origin, down, 65536);
        f.origin.shutdown(tcp::socket::shutdown_send);
    });
    const auto [at_browser, end] = read_to_end(f.browser);
    writer.get();
    EXPECT_EQ(end, asio::error::eof);
    EXPECT_TRUE(sha256_of(at_browser) == sha256_of(down));
    EXPECT_GE(asked.load(), 2u);  // the 200 head and at least one piece of the body
    EXPECT_EQ(asked_bytes.load(), head.size() + down.size());
    f.browser.shutdown(tcp::socket::shutdown_send);
    ASSERT_TRUE(f.ended(5s));
    const auto flows = f.flows();
    ASSERT_EQ(flows.size(), 1u);
    EXPECT_EQ(flows[0].meta.cwritten, head.size() + down.size());
    EXPECT_EQ(flows[0].meta.oread, down.size());
}

}  // namespace

namespace {

// The session's debug file, once the session has written all of it.
std::string debug_text(const std::filesystem::path& folder) {
    std::string text;
    for (int i = 0; i < 300; ++i) {
        text.clear();
        for (const auto& e : std::filesystem::directory_iterator(folder))
            if (e.path().extension() == ".debug") text += ostrany::test::file_text(e.path());
        if (text.ends_with(" destroyed\n")) break;
        std::this_thread::sleep_for(10ms);
    }
    return text;
}

}  // namespace

TEST(OpaqueTunnel, DirectMovesRecordEachSendAndAWriteToAPeerThatIsGone) {
    for (const bool origin_goes : {true, false}) {
        SCOPED_TRACE(origin_goes ? "the origin goes" : "the browser goes");
        std::string text;
        {
            tunnel_fixture f(false, {}, 3);
            f.start();
            read_head(f.browser);
            asio::write(f.browser, asio::buffer(std::string("x")));
            EXPECT_EQ(read_exactly(f.origin, 1), "x");
            auto& gone = origin_goes ? f.origin : f.browser;
            auto& talker = origin_goes ? f.browser : f.origin;
            // The end is passed on; once the peer has closed as well, bytes sent to it meet a reset.
            gone.shutdown(tcp::socket::shutdown_send);
            EXPECT_EQ(read_to_end(talker).second, asio::error::eof);
            gone.close();
            for (int i = 0; i < 250 && !f.watched.expired(); ++i) {
                boost::system::error_code ignored;
                asio::write(talker, asio::buffer(std::string("y")), ignored);
                std::this_thread::sleep_for(20ms);
            }
            ASSERT_TRUE(f.ended(5s));
            text = debug_text(f.folder.path);
        }
        EXPECT_THAT(text, HasSubstr("| sending 1 bytes to origin ... \n"));
        EXPECT_THAT(text, HasSubstr(origin_goes ? "| we could not write data to the origin, origin might be gone, error: "
                                                : "| we could not write data to the client, client might be gone, error: "));
    }
}
