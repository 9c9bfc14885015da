// Request bodies and the request forwarder over real loopback sockets: the test plays the browser
// and the origin with plain blocking sockets, the session runs on its own I/O thread.
#include <poll.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "libs.core/protocol/chunks.hpp"
#include "libs.core/protocol/factory.hpp"
#include "libs/network_client/conn.hpp"
#include "libs/network_origin/plain_conn.hpp"
#include "libs/network_session/message_builders.hpp"
#include "libs/network_session/responder.hpp"
#include "libs/network_session/steps.hpp"
#include "tests/unit/support/blocking_processor.hpp"
#include "tests/unit/support/service_bundle.hpp"
#include "tests/unit/support/session_fixture.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

using ostrany::test::temp_folder;

// Reads what the peer sends until `enough` says so, the peer closes or `quiet` passes without a byte.
template <typename Enough>
std::string read_from(tcp::socket& socket, Enough enough, std::chrono::milliseconds quiet = 5000ms) {
    std::string got;
    char buf[65536];
    while (!enough(got)) {
        pollfd p{socket.native_handle(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
        const auto n = ::recv(socket.native_handle(), buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

// True when the peer closes its side within the time (bytes it still sends are skipped).
bool closes_within(tcp::socket& socket, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    char buf[65536];
    while (std::chrono::steady_clock::now() < until) {
        pollfd p{socket.native_handle(), POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        if (::recv(socket.native_handle(), buf, sizeof buf, 0) <= 0) return true;
    }
    return false;
}

std::string body_of(std::size_t n) {
    std::string body(n, '\0');
    for (std::size_t i = 0; i < n; ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return body;
}

// One session whose browser and origin connections end in this test's sockets.
struct forwarding {
    temp_folder temp{"ostrany-forwarding"};
    std::shared_ptr<ostrany::test::owned_context> ios = std::make_shared<ostrany::test::owned_context>();
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(*ios);
    std::shared_ptr<network::strand_type> strand = std::make_shared<network::strand_type>(asio::make_strand(*ios));
    std::shared_ptr<network::session> session;
    asio::io_context peers;
    tcp::socket browser{peers};
    tcp::socket origin{peers};
    std::thread thread;

    // A small origin receive buffer and proxy send buffer make a stalled origin show at once.
    explicit forwarding(bool small_origin_buffers = false, int debug_flags = 0) {
        auto services = ostrany::test::session_services(temp.path);
        services.settings.debugging.flags = debug_flags;
        session = std::make_shared<network::session>(ios, strand, services);

        const tcp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
        auto client_socket = ostrany::test::accept_browser(browser, strand);
        network::accepted_peer peer;
        peer.acceptee = client_socket;
        session->browser().accepted(peer);
        session->browser().attach(network::client::conn_factory::construct_plain(client_socket));

        tcp::acceptor origin_side(peers);
        origin_side.open(tcp::v4());
        if (small_origin_buffers) origin_side.set_option(asio::socket_base::receive_buffer_size(4096));
        origin_side.bind(loopback);
        origin_side.listen();
        auto origin_socket = std::make_shared<tcp::socket>(*strand);
        origin_socket->open(tcp::v4());
        if (small_origin_buffers) origin_socket->set_option(asio::socket_base::send_buffer_size(4096));
        origin_socket->connect(origin_side.local_endpoint());
        origin_side.accept(origin);
        session->origin().connected(std::make_shared<network::origin::plain_conn>(origin_socket),
                                    network::target{"origin.test", "80"});

        session->tx().first();
        session->tx().flow().style = br::proxy_style;
        session->tx().use(std::make_shared<ostrany::test::blocking_processor>(std::set<std::string>{}));
        thread = std::thread([this] { ios->run(); });
    }
    ~forwarding() {
        work.reset();
        ios->stop();
        thread.join();
        ios->discard_pending();
    }

    template <typename F>
    auto on_strand(F f) {
        std::promise<decltype(f())> result;
        asio::post(*strand, [&] {
            if constexpr (std::is_void_v<decltype(f())>) {
                f();
                result.set_value();
            } else {
                result.set_value(f());
            }
        });
        return result.get_future().get();
    }

    // Parses the head as the session did and hands the request to the body state; the text of the
    // session error it raised, "" when none.
    std::string start(const std::string& head, std::string extra = {}) {
        return on_strand([&]() -> std::string {
            try {
                auto request = std::make_shared<br::request>();
                http::factory::construct_request(head, br::proxy_style, request);
                session->tx().flow().request = request;
                network::steps::read_request_body(session, std::move(extra));
            } catch (const std::exception& e) {
                return e.what();
            }
            return "";
        });
    }

    std::string origin_reads(std::size_t n) {
        return read_from(origin, [n](const std::string& got) { return got.size() >= n; });
    }
    std::string pending() { return on_strand([this] { return session->browser().pending_request_bytes; }); }
};

std::string post_head(std::size_t n, const char* method = "POST") {
    return std::string(method) + " http://origin.test/up?x=1 HTTP/1.1\r\nHost: origin.test\r\nContent-Length: " +
           std::to_string(n) + "\r\n\r\n";
}

std::string origin_post(std::size_t n, const char* method = "POST") {
    return std::string(method) + " /up?x=1 HTTP/1.1\r\nHost: origin.test\r\nContent-Length: " + std::to_string(n) +
           "\r\n\r\n";
}

TEST(RequestBodies, UploadsArriveIntact) {
    struct row {
        std::size_t size;
        std::size_t with_head;     // body bytes that came in the read of the head
        std::size_t first_write;   // the browser's first write of the rest (then the remainder)
    } rows[] = {
        {0, 0, 0},        {10, 10, 0},          {10, 0, 10},         {10000, 100, 5000},
        {20000, 0, 8192}, {20000, 16384, 3616}, {100000, 3000, 40000}, {1048576, 0, 1048576},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.size) + " bytes, " + std::to_string(r.with_head) + " with the head");
        forwarding f;
        const auto body = body_of(r.size);
        ASSERT_EQ(f.start(post_head(r.size, "PUT"), body.substr(0, r.with_head)), "");
        std::thread browser([&] {
            const auto rest = body.substr(r.with_head);
            if (rest.empty()) return;
            asio::write(f.browser, asio::buffer(rest.substr(0, r.first_write)));
            std::this_thread::sleep_for(20ms);
            if (rest.size() > r.first_write) asio::write(f.browser, asio::buffer(rest.substr(r.first_write)));
        });
        const auto expected = origin_post(r.size, "PUT") + body;
        const auto got = f.origin_reads(expected.size());
        browser.join();
        EXPECT_EQ(got.size(), expected.size());
        EXPECT_TRUE(got == expected) << got.substr(0, 200);
        EXPECT_EQ(f.pending(), "");
    }
}

TEST(RequestBodies, ChunkedBodyIsFramedAgainAsItArrives) {
    forwarding f;
    // Nothing is held whole: a body far over the buffering cap passes all the same.
    f.on_strand([&] { f.session->services().limits.response_buffer_max = 1000; });
    const auto body = body_of(20000);
    std::string chunked;
    for (std::size_t at = 0; at < body.size(); at += 3000) {
        const auto piece = body.substr(at, 3000);
        chunked += (at == 0 ? "0BB8;name=value\r\n" : network::encode_chunk(piece).substr(0, 5)) + piece + "\r\n";
    }
    chunked += "0\r\nX-Trailer: skipped\r\n\r\n";
    const std::string next = "GET http://origin.test/next HTTP/1.1\r\nHost: origin.test\r\n\r\n";
    ASSERT_EQ(f.start("PUT http://origin.test/up?x=1 HTTP/1.1\r\nHost: origin.test\r\nTransfer-Encoding: chunked\r\n"
                      "Expect: 100-continue\r\n\r\n",
                      chunked.substr(0, 100)),
              "");
    const std::string head = "PUT /up?x=1 HTTP/1.1\r\nHost: origin.test\r\nTransfer-Encoding: chunked\r\n\r\n";
    // The head and what came with it go before the rest of the body is sent.
    const auto first = f.origin_reads(head.size() + 10);
    ASSERT_EQ(first.substr(0, head.size()), head);
    asio::write(f.browser, asio::buffer(chunked.substr(100) + next));
    const auto got = first.substr(head.size()) +
                     read_from(f.origin, [](const std::string& g) { return g.find("\r\n0\r\n\r\n") != std::string::npos; });
    ASSERT_GT(got.size(), 0u);
    std::vector<http::chunk> chunks;
    http::chunks_factory::unchunk(got, chunks);
    ASSERT_TRUE(http::verify_chunks(chunks));
    EXPECT_TRUE(http::join_chunks(chunks) == body);
    // Plain sizes, no extensions, no trailer fields.
    std::string framed;
    for (const auto& c : chunks) framed += c.size ? network::encode_chunk(c.data) : "0\r\n\r\n";
    EXPECT_TRUE(got == framed) << got.substr(0, 200);
    // The browser's next request waits for its turn.
    EXPECT_EQ(f.pending(), next);
}

TEST(RequestBodies, BadChunkedBodyGetsTheBadRequestPageAndTheOriginNeverSeesItEnd) {
    for (const std::string body : {"zz\r\nabc\r\n0\r\n\r\n", "5\r\nabcdeXX0\r\n\r\n"}) {
        SCOPED_TRACE(body);
        forwarding f;
        ASSERT_EQ(f.start("POST http://origin.test/ HTTP/1.1\r\nHost: origin.test\r\nTransfer-Encoding: chunked\r\n\r\n"),
                  "");
        asio::write(f.browser, asio::buffer(body));
        const auto reply = read_from(f.browser, [](const std::string& got) { return got.find("</html>") != std::string::npos; });
        EXPECT_THAT(reply, StartsWith("HTTP/1.1 400 "));
        EXPECT_THAT(reply, HasSubstr("The chunked request body cannot be read"));
        const auto got = read_from(f.origin, [](const std::string&) { return false; }, 1000ms);
        EXPECT_THAT(got, StartsWith("POST / HTTP/1.1\r\n"));
        EXPECT_THAT(got, Not(HasSubstr("0\r\n\r\n")));
    }
}

TEST(RequestForwarder, ProxyOnlyAndHopByHopHeadersStayBehind) {
    forwarding f;
    ASSERT_EQ(f.start("POST http://origin.test:8080/form HTTP/1.1\r\nHost: other.test\r\nProxy-Connection: close\r\n"
                      "X-Tesmarq-ByPass: token\r\nAccept: */*\r\nConnection: keep-alive, X-Hop\r\nX-Hop: 1\r\n"
                      "Keep-Alive: 300\r\nTE: trailers\r\nTrailer: X-T\r\nUpgrade: websocket\r\n"
                      "Expect: 100-continue\r\nProxy-Authorization: \r\nContent-Length: 4\r\nUser-Agent: t\r\n\r\n",
                      "data"),
              "");
    const std::string expected =
        // An empty Proxy-Authorization is the proxy's like a full one.
        "POST /form HTTP/1.1\r\nHost: origin.test:8080\r\nAccept: */*\r\nUser-Agent: t\r\n"
        "Connection: keep-alive\r\n"
        "Content-Length: 4\r\n\r\ndata";
    EXPECT_EQ(f.origin_reads(expected.size()), expected);
    // The browser asked to close: the end of the transaction still knows it.
    EXPECT_TRUE(f.on_strand([&] { return f.session->browser().close_requested; }));
}

TEST(RequestForwarder, DebugRecordsHoldTheHeadMaskedAndNoBody) {
    forwarding f(false, 3);
    ASSERT_EQ(f.start("POST http://origin.test/up HTTP/1.1\r\nHost: origin.test\r\nCookie: cookie-secret\r\n"
                      "Content-Length: 11\r\n\r\n",
                      "body-secret"),
              "");
    ASSERT_EQ(f.origin_reads(1).substr(0, 9), "POST /up ");
    f.origin.close();  // no answer: the session ends and writes its debug file
    f.session.reset();
    const auto file = ostrany::test::debug_file(f.temp.path);
    ASSERT_FALSE(file.empty());
    const auto text = ostrany::test::file_text(file);
    EXPECT_THAT(text, HasSubstr("request written to origin successful"));
    EXPECT_THAT(text, HasSubstr("POST /up HTTP/1.1"));
    EXPECT_THAT(text, HasSubstr("Cookie: *** masked ***"));
    EXPECT_THAT(text, Not(HasSubstr("cookie-secret")));
    EXPECT_THAT(text, Not(HasSubstr("body-secret")));
}

TEST(RequestForwarder, LeakingProxyCredentialsStopTheRequest) {
    forwarding f;
    const auto error = f.start("GET http://origin.test/ HTTP/1.1\r\nHost: origin.test\r\nProxy-Connection: keep-alive\r\n"
                               "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n");
    EXPECT_THAT(error, HasSubstr("found leaking proxy credentials, stopping request"));
    EXPECT_EQ(read_from(f.origin, [](const std::string& got) { return !got.empty(); }, 300ms), "");
    EXPECT_FALSE(f.on_strand([&] { return f.session->tx().request().headers.contains("Proxy-Connection"); }));
}

TEST(RequestBodies, BytesAfterTheRequestStartTheNextOne) {
    const std::string next = "GET http://origin.test/next HTTP/1.1\r\nHost: origin.test\r\n\r\n";
    {
        SCOPED_TRACE("after a request without body");
        forwarding f;
        ASSERT_EQ(f.start("GET http://origin.test/a HTTP/1.1\r\nHost: origin.test\r\n\r\n", next), "");
        const std::string expected = "GET /a HTTP/1.1\r\nHost: origin.test\r\n\r\n";
        EXPECT_EQ(f.origin_reads(expected.size()), expected);
        EXPECT_EQ(f.pending(), next);
    }
    {
        SCOPED_TRACE("behind a short body in the head's read");
        forwarding f;
        ASSERT_EQ(f.start(post_head(5), "12345" + next), "");
        EXPECT_EQ(f.origin_reads(origin_post(5).size() + 5), origin_post(5) + "12345");
        EXPECT_EQ(f.pending(), next);
    }
    {
        SCOPED_TRACE("behind a pumped body");
        forwarding f;
        const auto body = body_of(20000);
        ASSERT_EQ(f.start(post_head(body.size())), "");
        asio::write(f.browser, asio::buffer(body + next));
        const auto expected = origin_post(body.size()) + body;
        EXPECT_TRUE(f.origin_reads(expected.size()) == expected);
        EXPECT_EQ(f.pending(), next);
    }
}

TEST(RequestBodies, NextRequestHeadIsTakenFromTheKeptBytes) {
    forwarding f;
    const auto taken = f.on_strand([&] {
        f.session->tx().next();
        f.session->browser().pending_request_bytes =
            "GET http://127.0.0.1:1/next HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n";
        network::steps::wait_for_proxy_request(f.session);
        return f.session->browser().pending_request_bytes.empty();
    });
    EXPECT_TRUE(taken);
    // Answered without the browser sending a byte: the head was parsed from the kept bytes.
    const auto reply = read_from(f.browser, [](const std::string& got) { return got.find("\r\n\r\n") != std::string::npos; });
    EXPECT_THAT(reply, StartsWith("HTTP/1.1 "));
    EXPECT_THAT(reply, HasSubstr("X-Ostrany-RequestID: 2\r\n"));
}

TEST(RequestBodies, BrowserGoneInTheMiddleOfTheBodyEndsTheSession) {
    forwarding f;
    ASSERT_EQ(f.start(post_head(1000), "0123456789"), "");
    f.browser.close();
    // Nothing of the short body was sent, and the origin connection goes with the session.
    EXPECT_EQ(read_from(f.origin, [](const std::string&) { return false; }), "");
    EXPECT_FALSE(f.on_strand([&] { return f.session->origin().connected(); }));
}

TEST(RequestBodies, StalledBodyReadIsCut) {
    forwarding f;
    f.on_strand([&] { f.session->services().limits.body_inactivity = 200ms; });
    ASSERT_EQ(f.start(post_head(100), "abc"), "");
    EXPECT_TRUE(closes_within(f.browser, 5000ms));
    EXPECT_EQ(read_from(f.origin, [](const std::string&) { return false; }), "");
}

TEST(RequestBodies, OriginThatStopsReadingIsCut) {
    forwarding f(true);
    f.on_strand([&] { f.session->services().limits.body_inactivity = 300ms; });
    const auto body = body_of(32 << 20);
    ASSERT_EQ(f.start(post_head(body.size())), "");
    auto browser = std::async(std::launch::async, [&] {
        boost::system::error_code ec;
        asio::write(f.browser, asio::buffer(body), ec);
        return ec;
    });
    // The origin reads nothing: the pump's write stalls until the limit ends the session.
    ASSERT_EQ(browser.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(browser.get());
    // The browser sees the close a moment before the session ends the transaction: its side of the
    // browser connection is closed and the origin connection let go.
    bool open = true;
    for (int i = 0; i < 200 && open; ++i) {
        open = f.on_strand([&] {
            const auto socket = f.session->browser().socket();
            return (socket && socket->is_open()) || f.session->origin().connected();
        });
        if (open) std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(open);
}

}  // namespace
