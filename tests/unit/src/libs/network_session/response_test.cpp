// The response side of a session over real loopback sockets: a raw origin answers a request the
// session has already sent, and a raw browser reads what the proxy makes of the answer.
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "include.core/records/proxy_error.hpp"
#include "libs.core/br/compiled_policy.hpp"
#include "libs.core/br/filter_list.hpp"
#include "libs.core/br/processor.hpp"
#include "libs.core/br/scanners.hpp"
#include "libs.core/protocol/factory.hpp"
#include "libs/history/collector.hpp"
#include "libs/network_client/conn.hpp"
#include "libs/network_origin/plain_conn.hpp"
#include "libs/network_session/responder.hpp"
#include "libs/network_session/response.hpp"
#include "libs/network_session/session.hpp"
#include "libs/network_session/steps.hpp"
#include "libs/workers/pool.hpp"
#include "tests/unit/src/libs.core/br/stub_filter.hpp"
#include "tests/unit/support/blocking_processor.hpp"
#include "tests/unit/support/service_bundle.hpp"
#include "tests/unit/support/session_fixture.hpp"
#include "tests/unit/support/socket_events.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

using ostrany::test::request_of;
using ostrany::test::response_of;
using ostrany::test::captured_history;

// One end of a loopback connection held by the test, read and written with plain blocking calls
// that give up after a few seconds.
struct peer {
    asio::io_context ios;
    tcp::socket socket{ios};

    void limit_reads(std::chrono::milliseconds limit = 5000ms) {
        timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    void send(const std::string& data) {
        std::size_t done = 0;
        while (done < data.size()) {
            const auto n = ::send(socket.native_handle(), data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }
    // One receive: the bytes, empty at the end of the stream; `error` holds errno on failure.
    std::string receive(int* error = nullptr) {
        char buf[65536];
        const auto n = ::recv(socket.native_handle(), buf, sizeof buf, 0);
        if (error) *error = n < 0 ? errno : 0;
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    }
    // Everything until the end of the stream, an error or the time limit; `error` as above.
    std::string receive_all(int* error = nullptr) {
        std::string got;
        for (;;) {
            int e = 0;
            const auto part = receive(&e);
            if (part.empty()) {
                if (error) *error = e;
                return got;
            }
            got += part;
        }
    }
    // Until `text` has arrived (or the stream ended).
    std::string receive_until(const std::string& text) {
        std::string got;
        while (got.find(text) == std::string::npos) {
            const auto part = receive();
            if (part.empty()) break;
            got += part;
        }
        return got;
    }
    // A whole answer framed by Content-Length (or a head without one).
    std::string receive_response() {
        auto got = receive_until("\r\n\r\n");
        const auto blank = got.find("\r\n\r\n");
        if (blank == std::string::npos) return got;
        const auto head = got.substr(0, blank + 4);
        const auto at = head.find("Content-Length: ");
        if (at == std::string::npos || head.starts_with("HTTP/1.1 204") || head.starts_with("HTTP/1.1 304")) return got;
        const auto length = std::stoull(head.substr(at + 16));
        while (got.size() < blank + 4 + length) {
            const auto part = receive();
            if (part.empty()) break;
            got += part;
        }
        return got;
    }
    // True when the other side closed the connection (within the time limit).
    bool closed() {
        int e = 0;
        const auto rest = receive(&e);
        return rest.empty() && e == 0;
    }
};

// A session whose request has been written to a raw origin: `start` hands it to the response states.
struct rig {
    ostrany::test::temp_folder temp;
    std::shared_ptr<ostrany::test::owned_context> ios = std::make_shared<ostrany::test::owned_context>();
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(*ios);
    std::shared_ptr<network::strand_type> strand = std::make_shared<network::strand_type>(asio::make_strand(*ios));
    std::shared_ptr<captured_history> history = std::make_shared<captured_history>();
    network::services1 services = ostrany::test::session_services(temp.path, history);
    std::shared_ptr<ostrany::test::blocking_processor> policy;
    std::shared_ptr<network::session> session;
    peer browser;
    peer origin;
    std::thread thread;

    explicit rig(std::set<std::string> response_hosts = {})
        : policy(std::make_shared<ostrany::test::blocking_processor>(std::set<std::string>{}, std::set<std::string>{},
                                                                     std::move(response_hosts))) {
        session = std::make_shared<network::session>(ios, strand, services);
        session->tx().use(policy);
        session->tx().first();
        session->tx().flow().style = br::proxy_style;

        network::accepted_peer peer;
        peer.acceptee = ostrany::test::accept_browser(browser.socket, strand);
        session->browser().accepted(peer);
        session->browser().attach(network::client::conn_factory::construct_plain(peer.acceptee));
        session->origin().connected(
            std::make_shared<network::origin::plain_conn>(ostrany::test::connect_origin(origin.socket, strand)), {});
        browser.limit_reads();
        origin.limit_reads();
        thread = std::thread([this] { ios->run(); });
    }
    ~rig() {
        on_strand([this] {
            session->browser().cancel_timeout();
            session->origin().drop();
            session->browser().close();
        });
        work.reset();
        ios->stop();
        thread.join();
        // Work still out on the pool would deliver to the context that goes.
        services.workers->stop();
        ios->discard_pending();
        session.reset();
    }

    template <typename F>
    auto on_strand(F f) -> decltype(f()) {
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto result = task.get_future();
        asio::post(*strand, [&task] { task(); });
        return result.get();
    }

    void start(const std::string& request_head) {
        on_strand([&] {
            session->tx().flow().request = request_of(request_head);
            network::steps::wait_for_response(session);
        });
    }
    void start_get(const std::string& extra_headers = {}) {
        start("GET http://a.example/x HTTP/1.1\r\nHost: a.example\r\n" + extra_headers + "\r\n");
    }
    bool origin_kept() {
        return on_strand([this] { return session->origin().connected(); });
    }
    // The browser's connection is still open to the session.
    bool browser_open() {
        return on_strand([this] {
            const auto socket = session->browser().socket();
            return socket && socket->is_open();
        });
    }
    std::vector<network::flow> flows(std::size_t n) {
        ostrany::test::wait_until([&] { return history->flows().size() >= n; });
        return history->flows();
    }
};

std::string body_of(const std::string& answer) {
    const auto blank = answer.find("\r\n\r\n");
    return blank == std::string::npos ? std::string() : answer.substr(blank + 4);
}

std::string head_of(const std::string& answer) { return answer.substr(0, answer.find("\r\n\r\n") + 4); }

std::string dechunk(const std::string& body) {
    http::chunked_decoder d;
    std::string out;
    d.feed(body, out);
    EXPECT_TRUE(d.done());
    return out;
}

std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

// ---- body kinds ----

TEST(ResponseBodyPresent, KindsByRequestStatusAndFraming) {
    using k = network::body_kind;
    struct row {
        const char* method;
        const char* head;
        k kind;
        std::uint64_t size;
    } rows[] = {
        {"HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", k::no_body, 0},
        {"CONNECT", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", k::no_body, 0},
        {"GET", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", k::no_body, 0},
        {"GET", "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n", k::no_body, 0},
        {"GET", "HTTP/1.1 100 Continue\r\n\r\n", k::no_body, 0},
        {"GET", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", k::no_body, 0},
        {"GET", "HTTP/1.1 200 OK\r\nContent-Length: 20000\r\n\r\n", k::fixed_body, 20000},
        {"GET", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", k::chuncked_body, 0},
        {"GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n", k::chuncked_body, 0},
        // Without length or chunked framing the body runs to the close, whatever else the head says.
        {"GET", "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n\r\n", k::streamed_body, 0},
        {"GET", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", k::streamed_body, 0},
        {"GET", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n", k::streamed_body, 0},
    };
    for (const auto& r : rows) {
        const auto request = request_of(std::string(r.method) + " http://a/ HTTP/1.1\r\nHost: a\r\n\r\n");
        const auto b = network::body_present(*request, *response_of(r.head));
        EXPECT_EQ(b.kind, r.kind) << r.method << " " << r.head;
        EXPECT_EQ(b.size, r.size) << r.head;
    }
    const auto request = request_of("GET http://a/ HTTP/1.1\r\nHost: a\r\n\r\n");
    try {
        network::body_present(*request, *response_of("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n"));
        FAIL();
    } catch (const network::proxy_error& e) {
        EXPECT_EQ(std::string(e.what()), "body_present - unknown Transfer-Encoding: chunked, gzip");
    }
}

TEST(TakeCompleteChunks, TakesWholeChunksAndLeavesTheRest) {
    std::string bytes = "3\r\nabc\r\n2\r\nde\r\n4\r\nfg";
    const auto chunks = network::take_complete_chunks(bytes);
    EXPECT_EQ(chunks, (std::vector<http::chunk>{{3, "abc"}, {2, "de"}}));
    EXPECT_EQ(bytes, "4\r\nfg");
    EXPECT_TRUE(network::take_complete_chunks(bytes).empty());
    bytes += "hi\r\n0\r\n\r\n";
    const auto last = network::take_complete_chunks(bytes);
    EXPECT_EQ(last, (std::vector<http::chunk>{{4, "fghi"}, {0, ""}}));
    EXPECT_TRUE(bytes.empty());
}

// ---- whole answers ----

TEST(Response, WholeAnswersAreFramedForTheBrowserAndKeepTheConnectionsAsTheirHeadsAllow) {
    struct row {
        const char* name;
        const char* method;
        std::string answer;
        std::string head_has;
        std::string body;
        bool origin_kept;
    } rows[] = {
        {"fixed", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "Content-Length: 5\r\n", "hello", true},
        {"chunked with extension and trailer", "GET",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=1\r\nhel\r\n2\r\nlo\r\n0\r\nT: 1\r\n\r\n",
         "Content-Length: 5\r\n", "hello", true},
        {"chunked beside a length", "GET",
         "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         "Content-Length: 5\r\n", "hello", false},
        {"bytes beyond the length", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA",
         "Content-Length: 5\r\n", "hello", false},
        // The browser hears the proxy's own version.
        {"HTTP/1.0 without keep-alive", "GET", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello",
         "HTTP/1.1 200 OK\r\n", "hello", false},
        {"HTTP/1.0 with keep-alive", "GET",
         "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 5\r\n\r\nhello", "HTTP/1.1 200 OK\r\n", "hello",
         true},
        {"bare LF line ends", "GET", "HTTP/1.1 200 OK\nContent-Length: 5\n\nhello", "Content-Length: 5\r\n", "hello",
         true},
        {"head", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", "Content-Length: 1000\r\n", "", true},
        {"no content", "GET", "HTTP/1.1 204 No Content\r\n\r\n", "HTTP/1.1 204 No Content\r\n", "", true},
        {"interim answers first", "POST",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok",
         "HTTP/1.1 201 Created\r\n", "ok", true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        rig t;
        t.start(std::string(r.method) + " http://a.example/x HTTP/1.1\r\nHost: a.example\r\n\r\n");
        t.origin.send(r.answer);
        const auto got = std::string(r.method) == "HEAD" ? t.browser.receive_until("\r\n\r\n")
                                                         : t.browser.receive_response();
        EXPECT_THAT(head_of(got), HasSubstr(r.head_has));
        EXPECT_THAT(head_of(got), HasSubstr("X-Ostrany-RequestID: 1\r\n"));
        EXPECT_THAT(head_of(got), HasSubstr("X-Ostrany-ScanTimings: "));
        EXPECT_THAT(head_of(got), Not(HasSubstr("Transfer-Encoding")));
        EXPECT_EQ(body_of(got), r.body);
        ASSERT_EQ(t.flows(1).size(), 1u);
        EXPECT_EQ(t.origin_kept(), r.origin_kept);
        EXPECT_EQ(t.policy->last_complete, 1);
    }
}

TEST(Response, NotModifiedKeepsItsHeadWithoutAnAddedLength) {
    rig t;
    t.start_get();
    t.origin.send("HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\n\r\n");
    const auto got = t.browser.receive_response();
    EXPECT_THAT(got, StartsWith("HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\n"));
    EXPECT_THAT(got, Not(HasSubstr("Content-Length")));
}

TEST(Response, CloseDelimitedBodyEndsAtTheOriginsCloseAndTheBrowserStays) {
    rig t;
    t.start_get();
    t.origin.send("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nabc");
    t.origin.send("def");
    t.origin.socket.shutdown(tcp::socket::shutdown_send);
    const auto got = t.browser.receive_response();
    EXPECT_THAT(got, HasSubstr("Content-Length: 6\r\n"));
    EXPECT_EQ(body_of(got), "abcdef");
    ASSERT_EQ(t.flows(1).size(), 1u);
    EXPECT_FALSE(t.origin_kept());
    EXPECT_TRUE(t.browser_open());
}

// A HEAD answered whole: the origin connection is kept for the next request.
void answer_a_head(rig& t) {
    t.start("HEAD http://a.example/x HTTP/1.1\r\nHost: a.example\r\n\r\n");
    t.origin.send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
    EXPECT_THAT(t.browser.receive_until("\r\n\r\n"), StartsWith("HTTP/1.1 200 OK\r\n"));
}

// A kept connection is watched while idle: bytes it sends after a whole answer, however late, can
// only be an answer to no request. They close it, so the next request never reads them.
TEST(Response, LateBytesFromAKeptOriginConnectionEndIt) {
    for (const auto& late : {std::string("HTTP/1.1 200 OK\r\nSet-Cookie: a=b\r\nContent-Length: 0\r\n\r\n"),
                                   std::string()}) {
        SCOPED_TRACE(late.empty() ? "the origin closes" : "late bytes");
        rig t;
        answer_a_head(t);
        ASSERT_EQ(t.flows(1).size(), 1u);
        EXPECT_TRUE(t.origin_kept());
        std::this_thread::sleep_for(50ms);
        if (late.empty())
            t.origin.socket.shutdown(tcp::socket::shutdown_send);
        else
            t.origin.send(late);
        ostrany::test::wait_until([&] { return !t.origin_kept(); });
        EXPECT_FALSE(t.origin_kept());
        EXPECT_TRUE(t.origin.closed());
        // The browser's connection stays for its next request.
        EXPECT_TRUE(t.browser_open());
    }
}

// The next request looks at the kept connection itself before it goes out: bytes that came in just
// before it spoil the connection even when the watch has not seen them yet, and a quiet connection
// carries it.
TEST(Response, BytesJustBeforeTheNextRequestSpoilTheKeptConnection) {
    for (const bool late_bytes : {true, false}) {
        SCOPED_TRACE(late_bytes ? "bytes just before the request" : "a quiet connection");
        rig t;
        answer_a_head(t);
        ASSERT_EQ(t.flows(1).size(), 1u);
        ASSERT_TRUE(t.origin_kept());
        // The strand stays busy from the bytes' arrival to the request, so the watch cannot run between.
        const auto usable = t.on_strand([&] {
            if (late_bytes) {
                t.origin.send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
                std::this_thread::sleep_for(50ms);
            }
            std::optional<bool> result;
            network::steps::end_idle_watch(t.session, [&](bool ok) { result = ok; });
            return result;
        });
        ASSERT_TRUE(usable.has_value());
        EXPECT_EQ(*usable, !late_bytes);
        EXPECT_EQ(t.origin_kept(), !late_bytes);
        if (late_bytes) {
            EXPECT_TRUE(t.origin.closed());
        }
    }
}

TEST(Response, OriginAskingToCloseEndsBothConnections) {
    rig t;
    t.start_get();
    t.origin.send("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok");
    EXPECT_EQ(body_of(t.browser.receive_response()), "ok");
    EXPECT_TRUE(t.browser.closed());
    EXPECT_FALSE(t.origin_kept());
}

// ---- failures before anything was sent ----

TEST(Response, UnparsableHeadGetsTheBadGatewayPageEndingWithWhatCame) {
    rig t;
    t.start_get();
    t.origin.send("HTTP/1.1 abc Broken\r\nX: y\r\n\r\n");
    const auto got = t.browser.receive_all();
    EXPECT_THAT(got, StartsWith("HTTP/1.1 502 "));
    EXPECT_THAT(got, HasSubstr("Proxy was unable to parse the headers of the response that was received from the "
                               "origin server.Error: "));
    EXPECT_THAT(got, HasSubstr("Origin response was: HTTP/1.1 abc Broken"));
}

TEST(Response, SwitchingProtocolsGetsTheBadGatewayPage) {
    rig t;
    t.start_get();
    t.origin.send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: upgrade\r\n\r\nframes");
    const auto got = t.browser.receive_all();
    EXPECT_THAT(got, StartsWith("HTTP/1.1 502 "));
    EXPECT_THAT(got, Not(HasSubstr("frames")));
}

TEST(Response, HeadLargerThanTheLimitGetsTheBadGatewayPage) {
    rig t;
    t.on_strand([&] { t.session->services().limits.response_head_max = 2048; });
    t.start_get();
    t.origin.send("HTTP/1.1 200 OK\r\nX-Long: " + std::string(4096, 'a'));
    const auto got = t.browser.receive_all();
    EXPECT_THAT(got, StartsWith("HTTP/1.1 502 "));
    EXPECT_THAT(got, HasSubstr("larger than 2048 bytes"));
}

// A coding besides chunked would reach the browser de-chunked but still coded, with nothing saying so.
TEST(Response, CodingsBesidesChunkedGetTheBadGatewayPage) {
    const char* const heads[] = {
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nzipped",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
    };
    for (const char* head : heads) {
        SCOPED_TRACE(head);
        rig t;
        t.start_get();
        t.origin.send(head);
        const auto got = t.browser.receive_all();
        EXPECT_THAT(got, StartsWith("HTTP/1.1 502 "));
        EXPECT_THAT(got, HasSubstr("holds a coding other than chunked"));
        EXPECT_THAT(got, Not(HasSubstr("hello")));
        const auto flows = t.flows(1);
        ASSERT_EQ(flows.size(), 1u);
        ASSERT_TRUE(flows[0].response);
        EXPECT_EQ(flows[0].response->code, 502);
    }
    // chunked alone, in any case and with blank list members, is read as before
    rig t;
    t.start_get();
    t.origin.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: , Chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
    EXPECT_EQ(body_of(t.browser.receive_response()), "hello");
}

// An origin that sends interim answers without end must not hold the session for ever.
TEST(Response, InterimAnswersAreBounded) {
    const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
    const std::string final_answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    {
        SCOPED_TRACE("100 interim answers, then the final one");
        rig t;
        t.start_get();
        std::string all;
        for (int i = 0; i < 100; ++i) all += cont;
        t.origin.send(all + final_answer);
        const auto got = t.browser.receive_response();
        EXPECT_THAT(got, StartsWith("HTTP/1.1 200 OK\r\n"));
        EXPECT_EQ(body_of(got), "ok");
    }
    {
        SCOPED_TRACE("101 interim answers");
        rig t;
        t.start_get();
        std::string all;
        for (int i = 0; i < 101; ++i) all += cont;
        t.origin.send(all + final_answer);
        const auto got = t.browser.receive_all();
        EXPECT_THAT(got, StartsWith("HTTP/1.1 502 "));
        EXPECT_THAT(got, HasSubstr("more than 100 interim responses"));
    }
    {
        SCOPED_TRACE("64 KiB of interim heads");
        rig t;
        t.start_get();
        const std::string big = "HTTP/1.1 102 Processing\r\nX-Pad: " + std::string(40000, 'p') + "\r\n\r\n";
        t.origin.send(big + big + final_answer);
        const auto got = t.browser.receive_all();
        EXPECT_THAT(got, StartsWith("HTTP/1.1 502 "));
        EXPECT_THAT(got, HasSubstr("65536 bytes of them"));
    }
}

TEST(Response, SilentOriginGetsTheGatewayTimeoutPage) {
    rig t;
    t.on_strand([&] { t.session->services().limits.response_head = 200ms; });
    t.start_get();
    const auto got = t.browser.receive_all();
    EXPECT_THAT(got, StartsWith("HTTP/1.1 504 "));
    EXPECT_TRUE(t.origin.closed());
}

TEST(Response, OriginClosingBeforeAWholeHeadEndsTheSessionWithoutReply) {
    rig t;
    t.start_get();
    t.origin.send("HTTP/1.1 200 OK\r\nContent-");
    t.origin.socket.close();
    EXPECT_EQ(t.browser.receive_all(), "");
    ASSERT_EQ(t.flows(1).size(), 1u);
}

// ---- the response scan ----

TEST(Response, BlockedAnswersGetTheBlockPageAndNoOriginByte) {
    for (const std::size_t size : {std::size_t{10}, std::size_t{100000}}) {
        SCOPED_TRACE(size);
        rig t({"a.example"});
        t.start_get();
        std::thread origin_side([&] {
            t.origin.send("HTTP/1.1 200 OK\r\nX-Origin-Secret: 1\r\nContent-Length: " + std::to_string(size) +
                          "\r\n\r\n" + std::string(size, 'S'));
        });
        const auto got = t.browser.receive_all();
        origin_side.join();
        EXPECT_THAT(got, StartsWith("HTTP/1.1 403 Forbidden\r\n"));
        EXPECT_THAT(got, HasSubstr("The origin server sent the proxy a response that must be blocked."));
        EXPECT_THAT(got, Not(HasSubstr("X-Origin-Secret")));
        EXPECT_THAT(got, Not(HasSubstr("SSSSSSSS")));
        EXPECT_EQ(t.policy->last_complete, size < 8192 ? 1 : 0);
        const auto flows = t.flows(1);
        ASSERT_EQ(flows.size(), 1u);
        ASSERT_TRUE(flows[0].request);
        EXPECT_TRUE(flows[0].request->verdict.is_blocked());
        EXPECT_EQ(flows[0].request->verdict.filter, 9u);
    }
}

// ---- bodies forwarded in parts ----

TEST(Response, LongBodiesArriveWholeInEachFraming) {
    const auto data = random_bytes(1 << 20, 7);
    for (const char* kind : {"fixed", "chunked", "streamed"}) {
        SCOPED_TRACE(kind);
        rig t;
        t.start_get();
        std::thread origin_side([&] {
            const std::string k = kind;
            if (k == "fixed") {
                t.origin.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(data.size()) + "\r\n\r\n");
                t.origin.send(data);
            } else if (k == "chunked") {
                t.origin.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
                // Chunks of uneven sizes, some larger than one read.
                std::size_t at = 0, step = 1;
                while (at < data.size()) {
                    const auto n = std::min(step, data.size() - at);
                    char size[32];
                    std::snprintf(size, sizeof size, "%zx\r\n", n);
                    t.origin.send(size + data.substr(at, n) + "\r\n");
                    at += n;
                    step = step * 3 % 20011 + 1;
                }
                t.origin.send("0\r\n\r\n");
            } else {
                t.origin.send("HTTP/1.1 200 OK\r\n\r\n");
                t.origin.send(data);
                t.origin.socket.shutdown(tcp::socket::shutdown_send);
            }
        });
        std::string got;
        if (std::string(kind) == "streamed") {
            got = t.browser.receive_all();
        } else if (std::string(kind) == "chunked") {
            got = t.browser.receive_until("\r\n0\r\n\r\n");
        } else {
            got = t.browser.receive_response();
        }
        origin_side.join();
        const auto head = head_of(got);
        std::string body = body_of(got);
        if (std::string(kind) == "chunked") {
            EXPECT_THAT(head, HasSubstr("Transfer-Encoding: chunked\r\n"));
            body = dechunk(body);
        } else if (std::string(kind) == "streamed") {
            EXPECT_THAT(head, HasSubstr("Connection: close\r\n"));
        }
        EXPECT_EQ(body.size(), data.size());
        EXPECT_TRUE(body == data);
        ASSERT_EQ(t.flows(1).size(), 1u);
        EXPECT_EQ(t.policy->last_complete, 0);
        EXPECT_EQ(t.origin_kept(), std::string(kind) != "streamed");
    }
}

// Bodies held for the filters share one budget. A body that would pass it stops being read and waits
// for room: once others give room back it is read and scanned whole; when none comes within the body
// inactivity limit, the browser gets the 503 page and none of the body. The share goes back either way.
TEST(Response, HeldBodiesWaitForRoomInTheSharedBudget) {
    const auto data = random_bytes(1 << 20, 5);
    struct budget_case {
        const char* kind;
        std::uint64_t capacity;
        std::uint64_t taken_by_others;
        bool given_back;  // the others let go of what they took while this body waits
        const char* outcome;  // "whole" or "503"
    };
    const budget_case cases[] = {
        {"fixed", 8u << 20, 0, false, "whole"},                // room for the whole body and its scan
        {"fixed", 8u << 20, (8u << 20) - 1, false, "503"},     // others hold all of it
        {"chunked", 8u << 20, 6u << 20, false, "503"},        // room for the start only
        {"streamed", 8u << 20, 6u << 20, false, "503"},
        {"fixed", 8u << 20, (8u << 20) - 1, true, "whole"},    // room comes back in time
        {"chunked", 8u << 20, 6u << 20, true, "whole"},
        {"streamed", 8u << 20, 6u << 20, true, "whole"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.taken_by_others) + (c.given_back ? " given back" : ""));
        network::buffer_budget budget(c.capacity);
        ASSERT_TRUE(budget.take(c.taken_by_others));
        rig t;
        t.policy->wanted_ = 4u << 20;
        t.on_strand([&] {
            t.session->tx().buffer_budget = &budget;
            t.session->services().limits.response_body_inactivity = c.given_back ? 30s : 300ms;
        });
        t.start_get();
        std::thread origin_side([&] {
            const std::string k = c.kind;
            if (k == "chunked") {
                t.origin.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
                for (std::size_t at = 0; at < data.size(); at += 16384) {
                    char size[32];
                    std::snprintf(size, sizeof size, "%zx\r\n", std::size_t{16384});
                    t.origin.send(size + data.substr(at, 16384) + "\r\n");
                }
                t.origin.send("0\r\n\r\n");
            } else if (k == "fixed") {
                t.origin.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(data.size()) + "\r\n\r\n");
                t.origin.send(data);
            } else {
                t.origin.send("HTTP/1.1 200 OK\r\n\r\n");
                t.origin.send(data);
                t.origin.socket.shutdown(tcp::socket::shutdown_send);
            }
        });
        if (c.given_back) {
            // The body waits: the browser has nothing yet; then the others let go.
            t.browser.limit_reads(200ms);
            int error = 0;
            EXPECT_EQ(t.browser.receive(&error), "");
            EXPECT_EQ(error, EAGAIN);
            t.browser.limit_reads();
            budget.give_back(c.taken_by_others);
        }
        std::string got;
        // A body read whole goes on with its length; a streamed one ends with the close.
        if (std::string(c.outcome) == "503" || std::string(c.kind) == "streamed") got = t.browser.receive_all();
        else got = t.browser.receive_response();
        origin_side.join();
        if (std::string(c.outcome) == "503") {
            EXPECT_THAT(got, StartsWith("HTTP/1.1 503 "));
            EXPECT_THAT(got, HasSubstr("the proxy has no room to scan this response"));
            EXPECT_EQ(got.find(data.substr(0, 64)), std::string::npos);
            // The origin connection is closed: what the origin still writes finds no reader.
            EXPECT_FALSE(t.origin_kept());
        } else {
            EXPECT_TRUE(body_of(got) == data);
            EXPECT_EQ(t.flows(1).size(), 1u);
            EXPECT_EQ(t.policy->last_complete, 1);
            EXPECT_EQ(t.policy->last_body_size, data.size());
        }
        EXPECT_EQ(budget.held(), c.given_back ? 0u : c.taken_by_others);
    }
}

// An HTTP/1.0 browser cannot read chunks: a long chunked answer reaches it decoded, ended by the close.
TEST(Response, AnHttp10BrowserGetsALongChunkedAnswerCloseDelimited) {
    const auto data = random_bytes(200000, 11);
    rig t;
    t.start("GET http://a.example/x HTTP/1.0\r\nHost: a.example\r\n\r\n");
    std::thread origin_side([&] {
        t.origin.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
        for (std::size_t at = 0; at < data.size(); at += 30000) {
            const auto part = data.substr(at, 30000);
            char size[32];
            std::snprintf(size, sizeof size, "%zx\r\n", part.size());
            t.origin.send(size + part + "\r\n");
        }
        t.origin.send("0\r\n\r\n");
    });
    const auto got = t.browser.receive_all();  // ends when the proxy closes
    origin_side.join();
    const auto head = head_of(got);
    EXPECT_THAT(head, StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(head, Not(HasSubstr("Transfer-Encoding")));
    EXPECT_THAT(head, Not(HasSubstr("Content-Length")));
    EXPECT_THAT(head, HasSubstr("Connection: close\r\n"));
    EXPECT_EQ(body_of(got).size(), data.size());
    EXPECT_TRUE(body_of(got) == data);
    ASSERT_EQ(t.flows(1).size(), 1u);
}

TEST(Response, ChunkedPumpPassesChunksOnAsTheyArrive) {
    rig t;
    t.start_get();
    // Half of one large chunk: all of it leaves before the chunk's end has come.
    t.origin.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4e20\r\n" + std::string(10000, 'b'));
    std::string got;
    while (std::count(got.begin(), got.end(), 'b') < 10000) {
        const auto part = t.browser.receive();
        ASSERT_FALSE(part.empty());
        got += part;
    }
    t.origin.send(std::string(10000, 'b') + "\r\n0\r\nTrailer: x\r\n\r\nJUNK");
    while (!got.ends_with("0\r\n\r\n")) {
        const auto part = t.browser.receive();
        ASSERT_FALSE(part.empty());
        got += part;
    }
    EXPECT_THAT(head_of(got), HasSubstr("Transfer-Encoding: chunked\r\n"));
    EXPECT_EQ(dechunk(body_of(got)), std::string(20000, 'b'));
    EXPECT_THAT(got, Not(HasSubstr("Trailer")));
    EXPECT_THAT(got, Not(HasSubstr("JUNK")));
    ASSERT_EQ(t.flows(1).size(), 1u);
    EXPECT_FALSE(t.origin_kept());  // the bytes beyond the body
}

// The origin's framing is not passed on: each piece the proxy reads leaves as one chunk with a plain
// lower-case size line, however the origin wrote its sizes.
TEST(Response, ChunkedPumpWritesItsOwnSizeLines) {
    const auto data = random_bytes(3 * 65536 + 5, 3);
    rig t;
    t.start_get();
    std::thread origin_side([&] {
        t.origin.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
        t.origin.send("00030000;ext=1\r\n" + data.substr(0, 3 * 65536) + "\r\n");
        t.origin.send("5 \t;a=b\r\n" + data.substr(3 * 65536) + "\r\n0\r\n\r\n");
    });
    std::string got;
    while (!got.ends_with("\r\n0\r\n\r\n")) {
        const auto part = t.browser.receive();
        ASSERT_FALSE(part.empty());
        got += part;
    }
    origin_side.join();
    const auto body = body_of(got);
    EXPECT_TRUE(dechunk(body) == data);
    std::size_t at = 0, chunks = 0;
    while (at < body.size()) {
        const auto end = body.find("\r\n", at);
        ASSERT_NE(end, std::string::npos);
        const auto line = body.substr(at, end - at);
        ASSERT_FALSE(line.empty());
        EXPECT_EQ(line.find_first_not_of("0123456789abcdef"), std::string::npos) << line;
        const auto size = std::stoul(line, nullptr, 16);
        if (size == 0) {
            EXPECT_EQ(line, "0");
            EXPECT_EQ(body.substr(end), "\r\n\r\n");
            break;
        }
        EXPECT_NE(line[0], '0') << line;
        EXPECT_LE(size, 65536u);
        at = end + 2 + size + 2;
        ++chunks;
    }
    EXPECT_GE(chunks, 4u);
}

TEST(Response, FixedPumpDropsBytesBeyondTheLength) {
    rig t;
    t.start_get();
    t.origin.send("HTTP/1.1 200 OK\r\nContent-Length: 20000\r\n\r\n" + std::string(9000, 'x'));
    t.origin.send(std::string(11000, 'y') + "SURPLUS");
    const auto got = t.browser.receive_response();
    EXPECT_EQ(body_of(got), std::string(9000, 'x') + std::string(11000, 'y'));
    ASSERT_EQ(t.flows(1).size(), 1u);
    EXPECT_FALSE(t.origin_kept());
    EXPECT_TRUE(t.browser_open());
}

TEST(Response, OriginEndingEarlyCutsTheBrowsersBodyShort) {
    for (const char* kind : {"fixed", "chunked"}) {
        SCOPED_TRACE(kind);
        rig t;
        t.start_get();
        if (std::string(kind) == "fixed")
            t.origin.send("HTTP/1.1 200 OK\r\nContent-Length: 50000\r\n\r\n" + std::string(20000, 'x'));
        else
            t.origin.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4e20\r\n" + std::string(20000, 'x') +
                          "\r\n");
        t.browser.receive_until(std::string(8192, 'x'));
        t.origin.socket.close();
        const auto rest = t.browser.receive_all();
        EXPECT_THAT(rest, Not(HasSubstr("0\r\n\r\n")));
        ASSERT_EQ(t.flows(1).size(), 1u);
        EXPECT_FALSE(t.browser_open());
    }
}

TEST(Response, CloseDelimitedBodyCutByAnErrorEndsTheBrowserWithAReset) {
    rig t;
    t.start_get();
    t.origin.send("HTTP/1.1 200 OK\r\n\r\n" + std::string(20000, 'x'));
    t.browser.receive_until(std::string(8192, 'x'));
    // A reset, not a close: the origin's data is cut.
    t.origin.socket.set_option(asio::socket_base::linger(true, 0));
    t.origin.socket.close();
    int error = 0;
    t.browser.receive_all(&error);
    EXPECT_EQ(error, ECONNRESET);
}

TEST(Response, StalledBodyEndsTheSession) {
    rig t;
    t.on_strand([&] { t.session->services().limits.response_body_inactivity = 200ms; });
    t.start_get();
    t.origin.send("HTTP/1.1 200 OK\r\nContent-Length: 50000\r\n\r\n" + std::string(9000, 'x'));
    const auto got = t.browser.receive_all();
    EXPECT_THAT(got, StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_LT(body_of(got).size(), 50000u);
    EXPECT_TRUE(t.origin.closed());
}

// A page the HTML or language filter must read over the worker pool: when the pool has no room for it
// within the body inactivity limit, the browser gets the budget's 503 page, never the page unscanned.
TEST(Response, ABodyFilterWithNoRoomOnThePoolGivesThe503Page) {
    const std::string page = "<html><body>" + std::string(br::compute_body_bytes, 'p') + "</body></html>";
    for (const bool complete : {true, false}) {
        SCOPED_TRACE(complete ? "html filter" : "language filter");
        auto log = std::make_shared<ostrany::test::call_log>();
        br::filter_set set;
        for (const auto& d : br::filter_list()) {
            auto stub = std::make_shared<ostrany::test::stub_filter>(std::string(d.name), log, d.code, 1);
            // The content filter has nothing to look for; the last body step wants the page.
            stub->pauses = d.name != "cnt";
            stub->wants = d.name == "htm" || d.name == "lang";
            set.push_back(stub);
        }
        br::oscanner::sizes sizes;
        sizes.htm = sizes.lang = complete ? 4u << 20 : br::compute_body_bytes;
        auto c = std::make_shared<br::compiled_policy>();
        c->record.name = "office";
        c->detectors = {br::wl::detector_factory::construct(c->record.exclusions),
                        br::gl::detector_factory::construct(c->record.bypass)};
        c->requests = br::cscanner_factory::construct(set);
        c->responses = std::make_shared<const br::oscanner>(br::response_members(set), sizes);
        workers::settings one;
        one.threads = 1;
        one.queue = 1;
        auto pool = workers::make_pool(one);
        // The pool's thread is busy and its queue full until the test ends.
        std::promise<void> open;
        std::shared_future<void> gate = open.get_future().share();
        std::promise<void> busy;
        ASSERT_TRUE(pool->try_submit([&busy, gate] {
            busy.set_value();
            gate.wait();
        }));
        busy.get_future().wait();
        ASSERT_TRUE(pool->try_submit([gate] { gate.wait(); }));

        rig t;
        t.on_strand([&] {
            t.session->tx().use(br::policy_factory::construct(c, "exact match"));
            t.session->services().workers = pool;
            t.session->services().limits.response_body_inactivity = 200ms;
        });
        t.start_get();
        // A page longer than the part the filters ask for is scanned on that part.
        t.origin.send("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                      std::to_string(page.size() + (complete ? 0 : 1)) + "\r\n\r\n" + page);
        const auto got = t.browser.receive_all();
        EXPECT_THAT(got, StartsWith("HTTP/1.1 503 "));
        EXPECT_THAT(got, HasSubstr("the proxy has no room to scan this response"));
        EXPECT_EQ(got.find(std::string(64, 'p')), std::string::npos);
        for (const auto& call : log->calls) EXPECT_NE(call, complete ? "htm" : "lang");
        open.set_value();
        pool->stop();
    }
}

}  // namespace
