// The request road over real loopback sockets: the request scan, the authentication check, the origin
// connection decision, the origin connector and the parallel connector.
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "include.core/records/proxy_error.hpp"
#include "libs.core/protocol/factory.hpp"
#include "libs/history/collector.hpp"
#include "libs/history/format.hpp"
#include "libs/network_client/conn.hpp"
#include "libs/network_origin/connector.hpp"
#include "libs/network_server/lookups.hpp"
#include "libs/network_server/resolver.hpp"
#include "libs/network_session/responder.hpp"
#include "libs/network_session/road.hpp"
#include "libs/network_session/steps.hpp"
#include "tests/unit/support/blocking_processor.hpp"
#include "tests/unit/support/service_bundle.hpp"
#include "tests/unit/support/session_fixture.hpp"
#include "include.core/utility/net/local_addresses.hpp"
#include "tests/unit/support/socket_events.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

using ostrany::test::request_of;
using ostrany::test::captured_history;
using ostrany::test::exchange;
using ostrany::test::temp_folder;

// The listener's origin connector; plain connections need no trusted authorities, but the factory
// wants the file to exist.
std::shared_ptr<network::origin::connector> plain_connector(const temp_folder& temp) {
    const auto trusted = temp.path / "trusted.pem";
    std::ofstream(trusted).flush();
    network::origin::connector_config config;
    config.trusted = trusted.string();
    return network::origin::connector_factory::construct(nullptr, config);
}

// A loopback port where nothing listens (the listener that held it is gone).
unsigned short closed_port(const char* address = "127.0.0.1") {
    asio::io_context ios;
    tcp::acceptor a(ios, tcp::endpoint(asio::ip::make_address(address), 0));
    return a.local_endpoint().port();
}

// A listener that accepts and keeps every connection; `accepted` counts them.
struct origin_listener {
    asio::io_context ios;
    tcp::acceptor acceptor;
    std::vector<std::shared_ptr<tcp::socket>> sockets;
    std::mutex mutex;
    std::thread thread;

    explicit origin_listener(const char* address, unsigned short port = 0)
        : acceptor(ios, tcp::endpoint(asio::ip::make_address(address), port)) {
        accept();
        thread = std::thread([this] { ios.run(); });
    }
    ~origin_listener() {
        asio::post(ios, [this] { acceptor.close(); });
        ios.stop();
        thread.join();
    }
    void accept() {
        auto s = std::make_shared<tcp::socket>(ios);
        acceptor.async_accept(*s, [this, s](const boost::system::error_code& ec) {
            if (ec) return;
            {
                std::lock_guard lock(mutex);
                sockets.push_back(s);
            }
            answer(s);
            accept();
        });
    }
    // Answers the first request head with an empty 200, so the proxy's transaction ends.
    void answer(const std::shared_ptr<tcp::socket>& s) {
        auto buffer = std::make_shared<asio::streambuf>();
        asio::async_read_until(*s, *buffer, "\r\n\r\n", [s, buffer](const boost::system::error_code& ec, std::size_t) {
            if (ec) return;
            static const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            asio::async_write(*s, asio::buffer(reply), [s](const boost::system::error_code&, std::size_t) {});
        });
    }
    std::size_t accepted() {
        std::lock_guard lock(mutex);
        return sockets.size();
    }
    // The accept may run a little after the proxy's connect completed.
    std::size_t accepted_within(std::chrono::milliseconds limit, std::size_t n = 1) {
        for (auto waited = 0ms; accepted() < n && waited < limit; waited += 10ms) std::this_thread::sleep_for(10ms);
        return accepted();
    }
    unsigned short port() const { return acceptor.local_endpoint().port(); }
};

// A listener whose backlog is full: further connects get no answer at all.
struct silent_listener {
    asio::io_context ios;
    tcp::acceptor acceptor{ios};
    std::vector<std::unique_ptr<tcp::socket>> fillers;

    explicit silent_listener(const char* address, unsigned short port = 0) {
        const tcp::endpoint at(asio::ip::make_address(address), port);
        acceptor.open(at.protocol());
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        acceptor.bind(at);
        acceptor.listen(0);
        for (int i = 0; i < 4; ++i) {
            auto s = std::make_unique<tcp::socket>(ios);
            s->async_connect(acceptor.local_endpoint(), [](const boost::system::error_code&) {});
            fillers.push_back(std::move(s));
        }
        ios.run_for(200ms);
    }
    unsigned short port() const { return acceptor.local_endpoint().port(); }
};

// A plain listener in miniature whose sessions scan with the test policy processor.
struct proxy : ostrany::test::loopback_proxy {
    std::shared_ptr<ostrany::test::blocking_processor> policy;
    std::function<void(network::session&)> adjust = [](network::session&) {};

    explicit proxy(std::set<std::string> hosts = {}, std::set<std::string> addresses = {})
        : loopback_proxy("ostrany-road"),
          policy(std::make_shared<ostrany::test::blocking_processor>(std::move(hosts), std::move(addresses))) {
        services.connector = plain_connector(temp);
        listen([this](const strand_ptr& strand, const socket_ptr& socket) { start_session(strand, socket); });
    }
    ~proxy() { stop(); }
    // What the accepted-connection state does, with the test policy in place of the chosen one.
    void start_session(const std::shared_ptr<network::strand_type>& strand, const std::shared_ptr<tcp::socket>& socket) {
        auto s = std::make_shared<network::session>(ios, strand, services);
        auto& tx = s->tx();
        tx.first();
        tx.flow().style = br::proxy_style;
        tx.flow().meta.user_ip = socket->remote_endpoint().address().to_string();
        tx.flow().meta.proxy_ip = socket->local_endpoint().address().to_string();
        tx.use(policy);
        network::accepted_peer peer;
        peer.user_ip = tx.flow().meta.user_ip;
        peer.acceptee = socket;
        s->browser().accepted(peer);
        s->browser().attach(network::client::conn_factory::construct_plain(socket));
        adjust(*s);
        network::steps::wait_for_proxy_request(s);
    }
    std::vector<std::pair<std::uint64_t, network::flow>> flows(std::size_t n) {
        ostrany::test::wait_until([&] { return history->records().size() >= n; });
        return history->records();
    }
    network::flow only_flow() {
        const auto f = flows(1);
        EXPECT_EQ(f.size(), 1u);
        return f.empty() ? network::flow() : f[0].second;
    }
};

std::string get(const std::string& authority, const std::string& extra_headers = {}) {
    return "GET http://" + authority + "/x HTTP/1.1\r\nHost: " + authority + "\r\n" + extra_headers + "\r\n";
}

std::string port_text(unsigned short port) { return std::to_string(port); }

// The access-log line of a flow, as JSON.
boost::json::value access_line(const network::flow& flow) {
    std::string line;
    history::format_line(line, history::now_local(), 1, "host", 1, flow);
    return boost::json::parse(line);
}

// ---- header edits ----

TEST(RemoveUpgrade, ConnectionTokensAndHopByHopHeaders) {
    struct row {
        http::headers in;
        http::headers out;
    } rows[] = {
        {{{"Host", "a"}, {"Connection", "UpGrade"}, {"Upgrade", "websocket"}}, {{"Host", "a"}, {"Connection", "keep-alive"}}},
        {{{"Connection", "keep-alive, upgrade"}, {"Upgrade", "h2c"}, {"X", "1"}}, {{"X", "1"}, {"Connection", "keep-alive"}}},
        {{{"Connection", "close,upgrade"}}, {{"Connection", "close"}}},
        {{{"Connection", " Foo ,\tupgrade, ,Bar"}, {"Foo", "1"}, {"bar", "2"}, {"Baz", "3"}},
         {{"Baz", "3"}, {"Connection", "Foo, Bar"}}},
        {{{"Upgrade", "websocket"}, {"X", "1"}}, {{"X", "1"}}},
        // An upgrade is never passed on, even one that Connection does not name.
        {{{"Connection", "keep-alive"}, {"Upgrade", "websocket"}}, {{"Connection", "keep-alive"}}},
        {{{"Keep-Alive", "timeout=5"}, {"TE", "trailers"}, {"Trailer", "X"}, {"X", "1"}}, {{"X", "1"}}},
        // Tokens that name the framing or the host of the message do not remove those fields.
        {{{"Connection", "content-length, host, transfer-encoding, x-private"}, {"Content-Length", "5"}, {"Host", "a"},
          {"X-Private", "p"}},
         {{"Connection", "content-length, host, transfer-encoding, x-private"}, {"Content-Length", "5"}, {"Host", "a"}}},
    };
    for (auto& r : rows) {
        http::headers h = r.in;
        network::remove_upgrade_from_connection(h);
        std::vector<std::pair<std::string, std::string>> got, want;
        for (const auto& f : h) got.emplace_back(f.name, f.value);
        for (const auto& f : r.out) want.emplace_back(f.name, f.value);
        EXPECT_EQ(got, want);
    }
}

// What a request keeps on its way to the origin: one pass removes the fixed hop-by-hop fields, the
// proxy's own fields and every field Connection names, names compared without case.
TEST(RemoveHopByHop, RequestsToTheOrigin) {
    struct row {
        const char* what;
        http::headers in;
        http::headers out;
    } rows[] = {
        {"fixed fields, any case",
         {{"Host", "a"}, {"keep-alive", "300"}, {"te", "trailers"}, {"TRAILER", "X"}, {"upgrade", "h2c"}, {"X", "1"}},
         {{"Host", "a"}, {"X", "1"}}},
        {"proxy fields, an empty Proxy-Authorization too",
         {{"Proxy-Connection", "keep-alive"}, {"proxy-authorization", ""}, {"X-Tesmarq-ByPass", "t"}, {"X", "1"}},
         {{"X", "1"}}},
        {"named fields, in every Connection line, blanks and spaces in the lists",
         {{"Connection", " Foo ,, \tKEEP-ALIVE,"}, {"foo", "1"}, {"X", "1"}, {"Connection", "bar"}, {"BAR", "2"},
          {"Baz", "3"}},
         {{"X", "1"}, {"Baz", "3"}, {"Connection", "KEEP-ALIVE"}}},
        {"Connection keeps only close and keep-alive",
         {{"Connection", "close, upgrade, x-a"}, {"X-A", "1"}, {"Upgrade", "websocket"}}, {{"Connection", "close"}}},
        {"no Connection token left: no Connection",
         {{"Connection", "x-a"}, {"Y", "1"}}, {{"Y", "1"}}},
        {"framing and host are never named away",
         {{"Connection", "Host, content-length, Transfer-Encoding"}, {"Host", "a"}, {"Content-Length", "5"}},
         {{"Host", "a"}, {"Content-Length", "5"}}},
        {"look-alike names stay",
         {{"Connection", "x-a"}, {"X-A-B", "1"}, {"Keep-Alive2", "2"}, {"Proxy-Authenticate", "3"}, {"TE2", "4"}},
         {{"X-A-B", "1"}, {"Keep-Alive2", "2"}, {"Proxy-Authenticate", "3"}, {"TE2", "4"}}},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.what);
        http::headers h = r.in;
        network::remove_hop_by_hop(h, network::connection_tokens::close_and_keep_alive, true);
        EXPECT_EQ(h, r.out);
    }
    // Without the proxy fields (answers), those stay.
    http::headers h{{"Proxy-Authenticate", "Basic"}, {"Proxy-Connection", "x"}, {"Keep-Alive", "5"}};
    network::remove_hop_by_hop(h, network::connection_tokens::all_but_upgrade, false);
    EXPECT_EQ(h, (http::headers{{"Proxy-Authenticate", "Basic"}, {"Proxy-Connection", "x"}}));
}

// What an answer keeps on its way to the browser: the origin's Connection goes with the fields it
// names; only the close the proxy then makes is said.
TEST(RemoveHopByHop, AnswersToTheBrowser) {
    struct row {
        const char* what;
        http::headers in;
        http::headers out;
    } rows[] = {
        {"named fields and Connection", {{"Connection", "keep-alive, X-A"}, {"x-a", "1"}, {"Keep-Alive", "5"}, {"Y", "2"}},
         {{"Y", "2"}}},
        {"a close, in any line and case", {{"Connection", "x-a"}, {"Connection", "CLOSE"}, {"X-A", "1"}, {"Y", "2"}},
         {{"Y", "2"}, {"Connection", "close"}}},
        {"upgrade", {{"Connection", "upgrade"}, {"Upgrade", "h2c"}, {"Y", "2"}}, {{"Y", "2"}}},
        {"no Connection", {{"Y", "2"}, {"Proxy-Authenticate", "Basic"}}, {{"Y", "2"}, {"Proxy-Authenticate", "Basic"}}},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.what);
        http::headers h = r.in;
        network::remove_origin_connection(h);
        EXPECT_EQ(h, r.out);
    }
}

// Thousands of names in Connection: every named field goes, and the rest keep their order.
TEST(RemoveHopByHop, ManyNamesManyFields) {
    http::headers h;
    std::string names;
    for (int i = 0; i < 3000; ++i) {
        names += (i ? ", X-H" : "X-H") + std::to_string(i);
        h.add("x-h" + std::to_string(i), "v");
        h.add("Keep" + std::to_string(i), "k");
    }
    h.add("Connection", names);
    network::remove_hop_by_hop(h, network::connection_tokens::close_and_keep_alive, true);
    ASSERT_EQ(h.size(), 3000u);
    for (std::size_t i = 0; i < h.size(); ++i) EXPECT_EQ(h[i].name, "Keep" + std::to_string(i));
}

TEST(Targets, ProxyRequestsOnly) {
    EXPECT_EQ(network::target_factory::parse(request_of("CONNECT a.example:8443 HTTP/1.1\r\nHost: x\r\n\r\n")),
              (network::target{"a.example", "8443"}));
    EXPECT_EQ(network::target_factory::parse(request_of("GET http://b.example/p HTTP/1.1\r\nHost: b.example\r\n\r\n")),
              (network::target{"b.example", "80"}));
    try {
        network::target_factory::parse(request_of("GET /p HTTP/1.1\r\nHost: b\r\n\r\n", br::origin_style));
        FAIL();
    } catch (const network::proxy_error& e) {
        EXPECT_THAT(e.what(), HasSubstr("target_factory::parse - request is not proxy style"));
    }
}

TEST(OwnListener, LiteralAddressesAndWildcards) {
    network::listener_config settings;
    EXPECT_FALSE(network::is_own_listener(settings, "127.0.0.1", "8080"));  // no list: nothing to compare
    settings.listening = std::make_shared<std::vector<network::listening_address>>(
        std::vector<network::listening_address>{{"127.0.0.1", "8080"}, {"0.0.0.0", "3128"}, {"::1", "8443"}});
    const struct {
        const char* host;
        const char* port;
        bool own;
    } rows[] = {
        {"127.0.0.1", "8080", true},   {"127.1", "8080", true},      {"2130706433", "8080", true},
        {"::ffff:127.0.0.1", "8080", true}, {"127.0.0.1", "08080", true},
        {"127.0.0.2", "8080", false},  // a listener on one address answers on that address alone
        {"127.0.0.1", "8081", false},  {"0.0.0.0", "8080", true},    {"::", "8443", true},
        {"127.0.0.9", "3128", true},   // a wildcard listener answers on every local address
        {"::1", "3128", true},         {"192.0.2.1", "3128", false}, {"::1", "8443", true},
        {"0:0::1", "8443", true},      {"::1", "8080", false},       {"intranet.example", "8080", false},
        {"127.0.0.1", "0", false},     {"127.0.0.1", "x", false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(network::is_own_listener(settings, row.host, row.port), row.own) << row.host << ":" << row.port;
    for (const auto& local : utility::net::local_addresses())
        EXPECT_TRUE(network::is_own_listener(settings, local.to_string(), "3128")) << local.to_string();
}

TEST(OriginConnector, AddressesAndBatches) {
    EXPECT_EQ(network::join_addresses({}), "[]");
    EXPECT_EQ(network::join_addresses({"192.0.2.1", "2001:db8::1"}), "[192.0.2.1, 2001:db8::1]");

    temp_folder temp("ostrany-road");
    auto ios = std::make_shared<asio::io_context>();
    auto strand = std::make_shared<network::strand_type>(asio::make_strand(*ios));
    auto s = std::make_shared<network::session>(ios, strand, ostrany::test::session_services(temp.path));
    network::endpoint_list five;
    for (int i = 1; i <= 5; ++i) five.emplace_back(asio::ip::make_address("192.0.2." + std::to_string(i)), 80);
    five.emplace_back(asio::ip::make_address("2001:db8::1"), 80);
    EXPECT_EQ(network::origin_connector::collect_endpoint_addresses({five[0], five[5]}),
              (std::vector<std::string>{"192.0.2.1", "2001:db8::1"}));
    for (auto [configured, expected] : {std::pair{2, 2}, {0, 1}, {-3, 1}, {20, 6}, {8, 6}, {5, 5}}) {
        network::listener_config settings;
        settings.origin.parallel_n = configured;
        s->services().settings = std::make_shared<const network::listener_config>(settings);
        auto list = five;
        const auto info = network::origin_connector::make_connect_info(s->services(), list);
        ASSERT_EQ(info.endpoints.size(), static_cast<std::size_t>(expected)) << configured;
        EXPECT_EQ(list.size(), info.endpoints.size());
        EXPECT_EQ(info.sockets.size(), info.endpoints.size());
        EXPECT_EQ(info.endpoints[0], five[0]);
        EXPECT_FALSE(info.sockets[0]->is_open());
    }
    // At most eight at once.
    network::endpoint_list many(12, five[0]);
    network::listener_config settings;
    settings.origin.parallel_n = 20;
    s->services().settings = std::make_shared<const network::listener_config>(settings);
    EXPECT_EQ(network::origin_connector::make_connect_info(s->services(), many).endpoints.size(), 8u);
}

// ---- the parallel connector on its own ----

struct connector_run {
    temp_folder temp{"ostrany-road"};
    std::shared_ptr<asio::io_context> ios = std::make_shared<asio::io_context>();
    std::shared_ptr<network::strand_type> strand =
        std::make_shared<network::strand_type>(asio::make_strand(*ios));
    std::shared_ptr<network::session> session =
        std::make_shared<network::session>(ios, strand, ostrany::test::session_services(temp.path));
    int calls = 0;
    boost::system::error_code error;
    std::shared_ptr<network::tcp_socket> winner;
    std::vector<bool> open_at_callback;

    network::connect_info info(const std::vector<tcp::endpoint>& endpoints,
                               std::chrono::steady_clock::duration limit = {}) {
        network::connect_info i;
        i.endpoints = endpoints;
        for (std::size_t k = 0; k < endpoints.size(); ++k) i.sockets.push_back(std::make_shared<tcp::socket>(*strand));
        i.time_limit = limit;
        return i;
    }
    void run(const network::connect_info& i) {
        auto c = std::make_shared<network::async_connector>(session, session->services());
        asio::post(*strand, [&, c, i] {
            c->async_connect(i, [&, i](const boost::system::error_code& ec, std::shared_ptr<network::tcp_socket> s) {
                ++calls;
                error = ec;
                winner = s;
                for (const auto& sock : i.sockets) open_at_callback.push_back(sock->is_open());
            });
        });
        ios->run_for(3s);
    }
};

tcp::endpoint at(const char* address, unsigned short port) { return {asio::ip::make_address(address), port}; }

TEST(ParallelConnector, FirstSuccessWinsAndTheOthersCloseAtOnce) {
    origin_listener live("127.0.0.3");
    silent_listener silent("127.0.0.4");
    const auto refused = closed_port("127.0.0.2");
    connector_run r;
    const auto i = r.info({at("127.0.0.2", refused), at("127.0.0.4", silent.port()), at("127.0.0.3", live.port())});
    r.run(i);
    EXPECT_EQ(r.calls, 1);
    EXPECT_FALSE(r.error);
    ASSERT_TRUE(r.winner);
    EXPECT_EQ(r.winner, i.sockets[2]);
    EXPECT_EQ(r.winner->remote_endpoint().address().to_string(), "127.0.0.3");
    // The loser still connecting was closed when the winner fired, not left to time out.
    ASSERT_EQ(r.open_at_callback.size(), 3u);
    EXPECT_FALSE(r.open_at_callback[1]);
    EXPECT_TRUE(r.open_at_callback[2]);
}

TEST(ParallelConnector, AllFailingReportOnceWithTheLastError) {
    connector_run r;
    r.run(r.info({at("127.0.0.2", closed_port("127.0.0.2")), at("127.0.0.5", closed_port("127.0.0.5"))}));
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(r.error, asio::error::connection_refused);
    EXPECT_FALSE(r.winner);
}

TEST(ParallelConnector, SilentAddressesTimeOut) {
    silent_listener silent("127.0.0.4");
    connector_run r;
    const auto start = std::chrono::steady_clock::now();
    r.run(r.info({at("127.0.0.4", silent.port())}, 200ms));
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(r.error, asio::error::timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(ParallelConnector, RefusesAnEmptyBatch) {
    connector_run r;
    auto c = std::make_shared<network::async_connector>(r.session, r.session->services());
    try {
        c->async_connect({}, [](const boost::system::error_code&, std::shared_ptr<network::tcp_socket>) {});
        FAIL();
    } catch (const network::proxy_error& e) {
        EXPECT_THAT(e.what(), HasSubstr("info is empty"));
    }
}

// ---- the road of a session ----

TEST(Road, BlockedRequestGetsTheBlockPageAndTheAccessLogVerdict) {
    proxy p({"blocked.example"});
    p.run();
    const auto reply = exchange(p.endpoint(), get("blocked.example"));
    EXPECT_THAT(reply, StartsWith("HTTP/1.1 403 Forbidden\r\n"));
    EXPECT_THAT(reply, HasSubstr("The browser sent the proxy a complete request that must be blocked. The proxy replies "
                                 "with &#39;403 Forbidden&#39; HTTP response code. Connection between the browser and "
                                 "the proxy will now be terminated."));
    EXPECT_THAT(reply, HasSubstr("<td>filter_cats</td>"));
    const auto flow = p.only_flow();
    ASSERT_TRUE(flow.request);
    EXPECT_TRUE(flow.request->verdict.is_blocked());
    EXPECT_EQ(flow.request->policy, "blocking");
    EXPECT_NE(flow.timings.scanc.start, 0);
    EXPECT_EQ(flow.timings.resolve.start, 0);  // nothing went toward the origin
    const auto line = access_line(flow);
    EXPECT_EQ(line.at("flow").at("request").at("verdict").at("type"), "block");
}

TEST(Road, OriginFormRequestOnTheProxyPortGetsTheBadRequestPage) {
    proxy p;
    p.run();
    const auto reply = exchange(p.endpoint(), "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_THAT(reply, StartsWith("HTTP/1.1 400 Bad Request\r\n"));
    EXPECT_THAT(reply, HasSubstr("which is not an absolute URL"));
    const auto flow = p.only_flow();
    EXPECT_FALSE(flow.request);
}

TEST(Road, RefusedPortGetsTheGatewayTimeoutPage) {
    proxy p;
    p.run();
    const auto port = port_text(closed_port());
    const auto reply = exchange(p.endpoint(), get("127.0.0.1:" + port));
    EXPECT_THAT(reply, StartsWith("HTTP/1.1 504 Gateway Timeout\r\n"));
    EXPECT_THAT(reply, HasSubstr("Browser asked the proxy to connect to remote origin server &#39;127.0.0.1&#39; at port "
                                 "&#39;" + port + "&#39;. The proxy was not able to connect to the origin server. "
                                 "Connection error: 111, additional info: Connection refused. Connection between the "
                                 "browser and the proxy will now be terminated."));
    const auto flow = p.only_flow();
    EXPECT_NE(flow.timings.connect.start, 0);
    EXPECT_NE(flow.timings.resolve.start, 0);
    EXPECT_EQ(flow.meta.origin_ip, "");
}

// A look-up the pool cannot take (its queue full, or the pool gone) fails that one request with the
// name-resolution page; the session does not wait for room.
TEST(Road, RefusedLookupGetsTheNameResolutionPage) {
    proxy p;
    p.services.lookups = network::name_lookups_factory::construct(1, 1);
    p.services.lookups->stop();
    p.run();
    const auto reply = exchange(p.endpoint(), get("refused.test:8080"));
    EXPECT_THAT(reply, StartsWith("HTTP/1.1 502 Bad Gateway\r\n"));
    EXPECT_THAT(reply, HasSubstr("System-wide DNS request failed with error: Resource temporarily unavailable."));
    EXPECT_EQ(p.only_flow().meta.origin_ip, "");
}

TEST(Road, EndpointBlockGetsTheEndpointPage) {
    proxy p({}, {"127.0.0.1"});
    p.run();
    origin_listener live("127.0.0.1");
    const auto port = port_text(live.port());
    const auto reply = exchange(p.endpoint(), get("127.0.0.1:" + port));
    EXPECT_THAT(reply, StartsWith("HTTP/1.1 403 Forbidden\r\n"));
    EXPECT_THAT(reply, HasSubstr("Browser asked the proxy to establish a connection to origin server &#39;127.0.0.1&#39; "
                                 "at port &#39;" + port + "&#39;. The proxy resolved the name of the origin server to "
                                 "the following list of IP addresses: [127.0.0.1]. After scanning of these addresses "
                                 "the policy indicates these must be blocked (for example, by GEO-IP or App Control "
                                 "modules).The proxy will now reply with &#39;403 Forbidden&#39; HTTP response code. "
                                 "Connection between the browser and the proxy will be terminated."));
    EXPECT_THAT(reply, HasSubstr("<td>filter_adv</td>"));
    EXPECT_EQ(live.accepted(), 0u);
    const auto flow = p.only_flow();
    ASSERT_TRUE(flow.request);
    EXPECT_EQ(flow.request->verdict.param1, "127.0.0.1");
    EXPECT_EQ(access_line(flow).at("flow").at("request").at("verdict").at("type"), "block");
}

// The names of these tests resolve through the DNS cache, which the test fills first.
void cache(proxy& p, const std::string& name, unsigned short port, std::vector<const char*> addresses) {
    network::endpoint_list list;
    for (const char* a : addresses) list.emplace_back(asio::ip::make_address(a), port);
    p.services.resolver->store(name, port_text(port), list);
}

TEST(Road, SeveralAddressesConnectToALiveOneAndLogIt) {
    origin_listener live("127.0.0.3");
    const auto port = live.port();
    proxy p;
    cache(p, "multi.test", port, {"127.0.0.2", "127.0.0.3", "127.0.0.4"});
    p.run();
    const auto reply = exchange(p.endpoint(), get("multi.test:" + port_text(port)));
    // The request reached the origin connection; the body state answers the rest.
    EXPECT_THAT(reply, Not(HasSubstr("Gateway Timeout")));
    EXPECT_EQ(live.accepted_within(2000ms), 1u);
    const auto flow = p.only_flow();
    EXPECT_EQ(flow.meta.origin_ip, "127.0.0.3");
    EXPECT_EQ(access_line(flow).at("flow").at("meta").at("origin_ip"), "127.0.0.3");
    EXPECT_EQ(flow.timings.resolve.start, 0);  // served by the cache
}

TEST(Road, LaterBatchesAreTriedAfterRefusalsAndSilence) {
    origin_listener live("127.0.0.3");
    const auto port = live.port();
    silent_listener silent("127.0.0.4", port);
    proxy p;
    p.services.settings.origin.parallel_n = 1;
    p.adjust = [](network::session& s) { s.services().limits.connect_batch = 300ms; };
    cache(p, "batches.test", port, {"127.0.0.2", "127.0.0.4", "127.0.0.3"});
    p.run();
    exchange(p.endpoint(), get("batches.test:" + port_text(port)));
    EXPECT_EQ(live.accepted_within(2000ms), 1u);
    EXPECT_EQ(p.only_flow().meta.origin_ip, "127.0.0.3");
}

TEST(Road, ConnectBudgetEndsInTheTimeoutPage) {
    silent_listener silent("127.0.0.4");
    proxy p;
    p.services.settings.origin.parallel_n = 1;
    p.adjust = [](network::session& s) {
        s.services().limits.connect_batch = 200ms;
        s.services().limits.connect_total = 500ms;
    };
    // Eight silent batches would take 1.6 s; the budget stops after the third.
    cache(p, "silent.test", silent.port(), std::vector<const char*>(8, "127.0.0.4"));
    p.run();
    const auto start = std::chrono::steady_clock::now();
    const auto reply = exchange(p.endpoint(), get("silent.test:" + port_text(silent.port())));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    EXPECT_THAT(reply, StartsWith("HTTP/1.1 504 Gateway Timeout\r\n"));
    EXPECT_THAT(reply, HasSubstr("Connection error: 110, additional info: Connection timed out."));
}

TEST(Road, ProxyAuthorizationIsRemovedWhenNoAuthenticationIsNeeded) {
    origin_listener live("127.0.0.1");
    const auto authority = "127.0.0.1:" + port_text(live.port());
    struct row {
        network::auth_mode mode;
        bool skip_auth;
        std::string header;
        bool kept;
    } rows[] = {
        {network::auth_mode::none, false, "Proxy-Authorization: Basic c2VjcmV0\r\n", false},
        {network::auth_mode::auth_certs, false, "Proxy-Authorization: Basic c2VjcmV0\r\n", false},
        {network::auth_mode::basic, true, "Proxy-Authorization: Basic c2VjcmV0\r\n", false},
        {network::auth_mode::labels, true, "proxy-authorization: x\r\nProxy-Authorization: y\r\n", false},
        // An empty value is the proxy's as well.
        {network::auth_mode::none, false, "Proxy-Authorization:\r\n", false},
    };
    for (const auto& r : rows) {
        proxy p;
        p.policy->skip_auth_ = r.skip_auth;
        p.services.settings.auth = r.mode;
        p.run();
        exchange(p.endpoint(), get(authority, r.header + "Connection: upgrade\r\nUpgrade: websocket\r\n"));
        const auto flow = p.only_flow();
        ASSERT_TRUE(flow.request);
        EXPECT_EQ(flow.request->headers.contains("Proxy-Authorization"), r.kept) << r.header;
        EXPECT_FALSE(flow.request->headers.contains("Upgrade"));
        EXPECT_EQ(flow.meta.origin_ip, "127.0.0.1");  // scanned and connected
    }
}

TEST(Road, AuthenticationIsHandedToTheExchangeWithItsTiming) {
    proxy p;
    p.services.settings.auth = network::auth_mode::basic;
    p.run();
    exchange(p.endpoint(), get("127.0.0.1:1", "Proxy-Authorization: Basic c2VjcmV0\r\n"));
    const auto flow = p.only_flow();
    ASSERT_TRUE(flow.request);
    EXPECT_NE(flow.timings.auth.start, 0);
    EXPECT_GE(flow.timings.auth.end, flow.timings.auth.start);
    EXPECT_TRUE(flow.request->headers.contains("Proxy-Authorization"));  // kept for the exchange
    EXPECT_EQ(flow.timings.scanc.start, 0);
}

// The first answer head only: a tunnel that would be intercepted waits for TLS after it.
std::string first_head(const tcp::endpoint& at, const std::string& data) {
    asio::io_context ios;
    tcp::socket s(ios);
    s.connect(at);
    asio::write(s, asio::buffer(data));
    std::string got;
    char buf[4096];
    boost::system::error_code ec;
    while (got.find("\r\n\r\n") == std::string::npos && !ec) got.append(buf, s.read_some(asio::buffer(buf), ec));
    return got;
}

TEST(Road, BlockedTunnelIsRefusedPlainlyAnsweredInsideTlsOrPostponed) {
    struct row {
        std::int32_t mode;
        std::set<std::string> targets;
        const char* answer;
        bool went_to_connect;
    } rows[] = {
        {0, {"blocked.example"}, "HTTP/1.1 403 Forbidden\r\n", false},
        {1, {"other.example"}, "HTTP/1.1 403 Forbidden\r\n", false},
        // Intercepted: the page will go inside TLS, after the 200.
        {1, {"blocked.example"}, "HTTP/1.1 200 Connection Established\r\n", false},
        // Everything is intercepted: the block waits for the requests inside the tunnel, so the origin is
        // connected to first (here it refuses, and that error goes inside TLS).
        {2, {}, "HTTP/1.1 200 Connection Established\r\n", true},
    };
    for (const auto& r : rows) {
        proxy p({"blocked.example"});
        p.services.settings.decryption.mode = r.mode;
        p.services.settings.decryption.targets = r.targets;
        const auto port = closed_port();
        cache(p, "blocked.example", port, {"127.0.0.1"});
        p.run();
        const auto head = first_head(p.endpoint(), "CONNECT blocked.example:" + port_text(port) +
                                                       " HTTP/1.1\r\nHost: blocked.example\r\n\r\n");
        EXPECT_THAT(head, StartsWith(r.answer)) << r.mode;
        const auto flow = p.only_flow();
        ASSERT_TRUE(flow.request) << r.mode;
        EXPECT_TRUE(flow.request->verdict.is_blocked() || r.went_to_connect) << r.mode;
        EXPECT_EQ(flow.timings.connect.start != 0, r.went_to_connect) << r.mode;
    }
}

// ---- the origin connection decision ----

// The real bundle with the listener's origin connector.
network::services1 decision_services(const temp_folder& temp) {
    auto services = ostrany::test::session_services(temp.path);
    services.connector = plain_connector(temp);
    return services;
}

struct decision_fixture {
    temp_folder temp{"ostrany-road"};
    std::shared_ptr<ostrany::test::owned_context> ios = std::make_shared<ostrany::test::owned_context>();
    std::shared_ptr<network::strand_type> strand =
        std::make_shared<network::strand_type>(asio::make_strand(*ios));
    tcp::acceptor browser_side{*ios, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    tcp::socket browser{*ios};
    std::shared_ptr<tcp::socket> accepted = std::make_shared<tcp::socket>(*strand);
    tcp::acceptor origin_side{*ios, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    tcp::socket origin_peer{*ios};
    std::shared_ptr<network::session> session =
        std::make_shared<network::session>(ios, strand, decision_services(temp));
    std::shared_ptr<network::origin::conn> held;

    decision_fixture() {
        browser.connect(browser_side.local_endpoint());
        browser_side.accept(*accepted);
        network::accepted_peer peer;
        peer.acceptee = accepted;
        session->browser().accepted(peer);
        session->browser().attach(network::client::conn_factory::construct_plain(accepted));
        session->tx().use(std::make_shared<ostrany::test::blocking_processor>(std::set<std::string>{}));
        session->tx().flow().style = br::proxy_style;
        auto socket = std::make_shared<tcp::socket>(*strand);
        socket->connect(origin_side.local_endpoint());
        origin_side.accept(origin_peer);
        held = session->services().connector->make_plain(socket);
        session->origin().connected(held, {"127.0.0.1", port()});
    }
    ~decision_fixture() {
        // Lets a connect that was started run to its end; what it started after goes with the context.
        session.reset();
        held.reset();
        ios->run_for(300ms);
        ios->discard_pending();
    }
    std::string port() const { return port_text(origin_side.local_endpoint().port()); }
    void decide(const std::string& head) {
        session->tx().flow().request = request_of(head);
        network::steps::connect_origin_if_needed(session, {});
    }
};

TEST(OriginDecision, SamePlainOriginIsReusedAnythingElseReconnects) {
    {
        decision_fixture f;
        f.decide(get("127.0.0.1:" + f.port()));
        EXPECT_EQ(f.session->origin().shared_conn(), f.held);
        EXPECT_EQ(f.session->tx().flow().timings.connect.start, 0);
        EXPECT_EQ(f.session->tx().flow().timings.resolve.start, 0);
    }
    const std::vector<std::function<std::string(const std::string&)>> others = {
        [](const std::string& port) { return get("127.0.0.1:" + std::to_string(std::stoi(port) + 1)); },
        [](const std::string& port) { return get("localhost:" + port); },
        // A tunnel to the same origin gets its own connection.
        [](const std::string& port) { return "CONNECT 127.0.0.1:" + port + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; },
    };
    for (const auto& head : others) {
        decision_fixture f;
        f.decide(head(f.port()));
        EXPECT_NE(f.session->origin().shared_conn(), f.held);
        EXPECT_NE(f.session->tx().flow().timings.resolve.start, 0);  // a new connection is on its way
    }
}

}  // namespace
