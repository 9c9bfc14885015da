#include <poll.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <openssl/x509.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "include.core/records/proxy_error.hpp"
#include "libs/history/collector.hpp"
#include "libs/network_server/limiter.hpp"
#include "libs/network_session/responder.hpp"
#include "libs/network_client/conn.hpp"
#include "libs/network_session/steps.hpp"
#include "tests/unit/support/perf_values.hpp"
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

using ostrany::test::captured_history;
using ostrany::test::exchange;

// Admits up to `room` connections and counts what it gives back.
class counting_limiter final : public network::limiter {
public:
    explicit counting_limiter(int room) : room_(room) {}
    network::limits::acquire_result acquire(const std::string&) override {
        std::lock_guard lock(mutex_);
        if (held_ >= room_) return {false, static_cast<std::uint64_t>(held_), 40, "total connections to proxy exceeds limits"};
        ++held_;
        return {true, static_cast<std::uint64_t>(held_), 1, ""};
    }
    void release(const std::string&) override {
        std::lock_guard lock(mutex_);
        ++released_;
        --held_;
    }
    int released() {
        std::lock_guard lock(mutex_);
        return released_;
    }

private:
    std::mutex mutex_;
    int room_;
    int held_ = 0;
    int released_ = 0;
};

// A plain listener in miniature: every accepted socket becomes a session on its own strand.
struct proxy : ostrany::test::loopback_proxy {
    std::shared_ptr<counting_limiter> limiter;

    explicit proxy(int room = 100, int debug_flags = 0) : limiter(std::make_shared<counting_limiter>(room)) {
        services.limiter = limiter;
        services.settings.debugging.flags = debug_flags;
        listen([this](const strand_ptr& strand, const socket_ptr& socket) {
            auto s = network::make_plain_session(ios, strand, services);
            {
                std::lock_guard lock(made_mutex);
                made.push_back(s);
            }
            s->start(socket);
        });
        run();
    }
    ~proxy() { stop(); }

    // The flows recorded once `sessions` sessions were made and every one of them has ended (or ten
    // seconds passed): a session records before it goes, so a stray second record shows by then.
    std::vector<std::pair<std::uint64_t, network::flow>> flows(std::size_t sessions) {
        ostrany::test::wait_until([&] {
            std::lock_guard lock(made_mutex);
            return made.size() >= sessions &&
                   std::all_of(made.begin(), made.end(), [](const auto& s) { return s.expired(); });
        });
        return history->records();
    }

private:
    std::mutex made_mutex;
    std::vector<std::weak_ptr<network::plain_session1>> made;
};

std::vector<std::string> header_names(const std::string& reply) {
    std::vector<std::string> names;
    std::istringstream in(reply.substr(0, reply.find("\r\n\r\n")));
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) names.push_back(line.substr(0, line.find(':')));
    return names;
}

std::string header(const std::string& reply, const std::string& name) {
    const auto at = reply.find("\r\n" + name + ": ");
    if (at == std::string::npos) return {};
    const auto start = at + name.size() + 4;
    return reply.substr(start, reply.find("\r\n", start) - start);
}

TEST(Session, HttpsUrlGetsTheBadRequestPageWithInformationalHeaders) {
    proxy p;
    const auto reply = exchange(p.endpoint(), "GET HTTPS://example.org/ HTTP/1.1\r\nHost: example.org\r\n"
                                              "Proxy-Authorization: Basic c2VjcmV0\r\n\r\n");
    EXPECT_THAT(reply, StartsWith("HTTP/1.1 400 Bad Request\r\n"));
    EXPECT_THAT(header_names(reply),
                testing::ElementsAre("X-Ostrany-Version", "Content-Type", "Content-Length", "Connection",
                                     "X-Ostrany-SessionID", "X-Ostrany-RequestID", "X-Ostrany-RequestTimings",
                                     "X-Ostrany-ScanTimings"));
    EXPECT_EQ(header(reply, "Connection"), "close");
    EXPECT_EQ(header(reply, "X-Ostrany-RequestID"), "1");
    const auto timings = header(reply, "X-Ostrany-RequestTimings");
    EXPECT_EQ(std::count(timings.begin(), timings.end(), ','), 13);
    const auto scans = header(reply, "X-Ostrany-ScanTimings");
    EXPECT_EQ(std::count(scans.begin(), scans.end(), ','), 21);
    EXPECT_THAT(reply, HasSubstr("The browser sent the proxy a https:// style url."));
    EXPECT_THAT(reply, Not(HasSubstr("c2VjcmV0")));  // the credentials are not echoed
    const auto flows = p.flows(1);
    ASSERT_EQ(flows.size(), 1u);
    EXPECT_FALSE(flows[0].second.request);
    ASSERT_TRUE(flows[0].second.response);
    EXPECT_EQ(flows[0].second.response->code, 400);
    EXPECT_EQ(flows[0].second.meta.cwritten, reply.size());
}

TEST(Session, BadHeadsGetTheBadRequestPage) {
    struct row {
        std::string data;
        std::string text;
    } rows[] = {
        {"CONNECT a:443 HTTP/1.1\r\nHost: a:443\r\nContent-Length: 5\r\n\r\n", "contains &#39;fixed_body&#39; of &#39;5&#39; bytes"},
        {"CONNECT a:443 HTTP/1.1\r\nHost: a:443\r\nTransfer-Encoding: chunked\r\n\r\n", "&#39;chuncked_body&#39; of &#39;0&#39;"},
        {"CONNECT a:443 HTTP/1.1\r\nHost: a:443\r\nTransfer-Encoding: gzip\r\n\r\n", "body_present - unknown Transfer-Encoding: gzip"},
        {"GET http://a/ HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "parsing_request_headers("},
        {"GET http://a/ HTTP/1.1\r\nHost: a\r\nX: " + std::string(70000, 'x') + "\r\n\r\n", "larger than 65536 bytes"},
    };
    for (const auto& r : rows) {
        proxy p;
        const auto reply = exchange(p.endpoint(), r.data);
        EXPECT_THAT(reply, StartsWith("HTTP/1.1 400 Bad Request\r\n")) << r.text;
        EXPECT_THAT(reply, HasSubstr(r.text));
        EXPECT_EQ(p.flows(1).size(), 1u) << r.text;
    }
}

TEST(Session, ARefusedRequestCountsAsAClientRequestError) {
    const auto counters = perf::counters_factory::create();
    const std::pair<std::string, std::uint32_t> errors{"Ostrany - Client", 8};
    const std::pair<std::string, std::uint32_t> blocked{"Ostrany - Client", 9};
    for (const std::string data : {"GET http://a/ HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
                                   "GET HTTPS://example.org/ HTTP/1.1\r\nHost: example.org\r\n\r\n"}) {
        proxy p;
        const auto before = ostrany::test::current_perf_values();
        const auto reply = exchange(p.endpoint(), data);
        EXPECT_THAT(reply, StartsWith("HTTP/1.1 400 Bad Request\r\n"));
        const auto after = ostrany::test::current_perf_values();
        EXPECT_EQ(after.at(errors) - before.at(errors), 1u) << data;
        EXPECT_EQ(after.at(blocked), before.at(blocked)) << data;
    }
}

TEST(Session, AParsedRequestIsStoredAndRecordedOnce) {
    proxy p;
    const auto reply = exchange(p.endpoint(), "GET http://127.0.0.1:1/a HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n");
    EXPECT_THAT(reply, StartsWith("HTTP/1.1 504 Gateway Timeout\r\n"));
    const auto flows = p.flows(1);
    ASSERT_EQ(flows.size(), 1u);
    const auto& f = flows[0].second;
    ASSERT_TRUE(f.request);
    EXPECT_EQ(f.request->url, "http://127.0.0.1:1/a");
    EXPECT_EQ(f.id, 1u);
    EXPECT_EQ(f.style, br::proxy_style);
    EXPECT_EQ(f.meta.user_ip, "127.0.0.1");
    EXPECT_EQ(f.meta.proxy_ip, "127.0.0.1");
    EXPECT_TRUE(f.response->made_by_proxy);
}

TEST(Session, CloseBeforeAnyByteLeavesNoRecordAndHalfAHeadLeavesOne) {
    proxy p;
    EXPECT_EQ(exchange(p.endpoint(), "", true), "");
    EXPECT_TRUE(p.flows(1).empty());
    EXPECT_EQ(exchange(p.endpoint(), "GET http://a/ HTTP/1.1\r\nHo", true), "");
    const auto flows = p.flows(2);
    ASSERT_EQ(flows.size(), 1u);
    EXPECT_FALSE(flows[0].second.request);
    EXPECT_FALSE(flows[0].second.response);
    EXPECT_EQ(flows[0].second.meta.cread, 26u);
}

TEST(Session, RefusedConnectionGetsTheLimiterTextAndReleasesNothing) {
    proxy p(0);
    const auto reply = exchange(p.endpoint(), "");
    EXPECT_THAT(reply, StartsWith("HTTP/1.1 503 Service Unavailable\r\n"));
    EXPECT_THAT(reply, HasSubstr("The client 127.0.0.1 has 0 open incoming connections to this proxy. The total number "
                                 "of connections to this proxy from all proxy clients is currently 40."));
    EXPECT_THAT(reply, HasSubstr("generated by the client with IP address 127.0.0.1. The reason for not accepting the "
                                 "incoming connection is indicated as &#39;total connections to proxy exceeds limits&#39;."));
    EXPECT_EQ(p.flows(1).size(), 1u);
    EXPECT_EQ(p.limiter->released(), 0);
}

TEST(Session, AdmittedConnectionIsReleasedOnce) {
    proxy p(5);
    exchange(p.endpoint(), "GET http://127.0.0.1:1/ HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n");
    exchange(p.endpoint(), "", true);
    ostrany::test::wait_until([&] { return p.limiter->released() >= 2; });
    EXPECT_EQ(p.limiter->released(), 2);
}

TEST(Session, DebugFileHoldsTheSessionWithCredentialsMasked) {
    proxy p(100, 3);
    exchange(p.endpoint(), "GET http://127.0.0.1:1/ HTTP/1.1\r\nHost: 127.0.0.1:1\r\nProxy-Authorization: Basic c2VjcmV0\r\n\r\n");
    ASSERT_EQ(p.flows(1).size(), 1u);
    const auto file = ostrany::test::debug_file(p.temp.path);
    ASSERT_FALSE(file.empty());
    const auto text = ostrany::test::file_text(file);
    const auto id = file.stem().string().substr(7);
    EXPECT_THAT(text, HasSubstr("| session " + id + " constructed\n"));
    EXPECT_THAT(text, HasSubstr("Proxy-Authorization: *** masked ***"));
    EXPECT_THAT(text, Not(HasSubstr("c2VjcmV0")));
    EXPECT_THAT(text, testing::EndsWith("| session " + id + " destroyed\n"));
}

TEST(Session, ADebuggingListenerWithoutATemporaryFolderMakesNoSession) {
    ostrany::test::temp_folder temp;
    auto services = ostrany::test::session_services(temp.path);
    services.settings.debugging.flags = 1;
    services.settings.temp_dir.clear();
    auto ios = std::make_shared<asio::io_context>();
    auto strand = std::make_shared<network::strand_type>(asio::make_strand(*ios));
    std::string raised;
    try {
        network::session s(ios, strand, services);
    } catch (const network::proxy_error& e) {
        raised = e.what();
    }
    EXPECT_THAT(raised, testing::EndsWith("): tempdir is null"));
    // Without debugging the folder is not needed.
    services.settings.debugging.flags = 0;
    EXPECT_NO_THROW(network::session(ios, strand, services));
}

TEST(SessionTimeout, ClosesTheBrowserConnectionAndCanBeReplaced) {
    ostrany::test::temp_folder temp;
    const auto services = ostrany::test::session_services(temp.path);
    auto ios = std::make_shared<asio::io_context>();
    auto strand = std::make_shared<network::strand_type>(asio::make_strand(*ios));
    tcp::acceptor acceptor(*ios, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(*ios);
    client.connect(acceptor.local_endpoint());
    auto accepted = std::make_shared<tcp::socket>(*strand);
    acceptor.accept(*accepted);
    auto s = std::make_shared<network::session>(ios, strand, services);
    network::accepted_peer peer;
    peer.acceptee = accepted;
    s->browser().accepted(peer);
    s->browser().arm_timeout(10s);
    s->browser().arm_timeout(50ms);  // replaces the first
    const auto start = std::chrono::steady_clock::now();
    ios->run_for(2s);
    EXPECT_TRUE(s->browser().timed_out());
    EXPECT_FALSE(accepted->is_open());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

    // A cancelled limit never fires, and a destroyed session leaves nothing behind.
    auto other = std::make_shared<tcp::socket>(*strand);
    tcp::socket client2(*ios);
    client2.connect(acceptor.local_endpoint());
    acceptor.accept(*other);
    auto s2 = std::make_shared<network::session>(ios, strand, services);
    network::accepted_peer peer2;
    peer2.acceptee = other;
    s2->browser().accepted(peer2);
    s2->browser().arm_timeout(20ms);
    s2->browser().cancel_timeout();
    ios->restart();
    ios->run_for(200ms);
    EXPECT_FALSE(s2->browser().timed_out());
    EXPECT_TRUE(other->is_open());
    s2->browser().arm_timeout(20ms);
    s2.reset();
    ios->restart();
    ios->run_for(200ms);
    EXPECT_TRUE(other->is_open());
}

}  // namespace

namespace {

std::shared_ptr<X509> certificate_with(std::vector<std::pair<const char*, const char*>> subject) {
    std::shared_ptr<X509> cert(X509_new(), X509_free);
    X509_NAME* name = X509_get_subject_name(cert.get());
    for (const auto& [field, value] : subject)
        X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC, reinterpret_cast<const unsigned char*>(value), -1, -1, 0);
    return cert;
}

TEST(ClientCertificateName, CommonNameOrEmailAddress) {
    struct row {
        std::vector<std::pair<const char*, const char*>> subject;
        bool use_common_name;
        const char* name;
    } rows[] = {
        {{{"CN", "alice"}, {"emailAddress", "alice@example.org"}}, true, "alice"},
        {{{"CN", "alice"}, {"emailAddress", "alice@example.org"}}, false, "alice@example.org"},
        {{{"emailAddress", "bob@example.org"}}, true, ""},
        {{{"emailAddress", "bob@example.org"}}, false, "bob@example.org"},
        {{{"CN", "carol"}}, false, ""},
        {{{"O", "org"}}, true, ""},
        {{{"CN", "first"}, {"CN", "second"}}, true, "first"},
    };
    for (const auto& r : rows) {
        const auto cert = certificate_with(r.subject);
        EXPECT_EQ(network::client_certificate_name(cert.get(), r.use_common_name), r.name) << r.name;
    }
    EXPECT_EQ(network::client_certificate_name(nullptr, true), "");
}

}  // namespace

namespace {

TEST(SessionEnd, AnUnrecordedRequestIsRecordedOnceWhenTheSessionGoes) {
    ostrany::test::temp_folder temp;
    auto ios = std::make_shared<asio::io_context>();
    auto strand = std::make_shared<network::strand_type>(asio::make_strand(*ios));
    auto history = std::make_shared<captured_history>();
    const auto services = ostrany::test::session_services(temp.path, history);
    {
        auto s = std::make_shared<network::session>(ios, strand, services);
        s->tx().flow().id = 1;
        s->tx().flow().request = std::make_shared<br::request>();
        s->tx().flow().request->url = "http://a/";
    }
    {
        // A flow an end state recorded is cleared: nothing more is written.
        tcp::socket browser(*ios);
        auto accepted = ostrany::test::accept_browser(browser, strand);
        auto s = std::make_shared<network::session>(ios, strand, services);
        network::accepted_peer peer;
        peer.acceptee = accepted;
        s->browser().accepted(peer);
        s->browser().attach(network::client::conn_factory::construct_plain(accepted));
        s->tx().flow().request = std::make_shared<br::request>();
        network::steps::finish_transaction(s);
    }
    const auto flows = history->records();
    ASSERT_EQ(flows.size(), 2u);
    EXPECT_EQ(flows[0].second.request->url, "http://a/");
    EXPECT_NE(flows[0].second.timings.flow.end, 0);
}

// An access log that cannot take the line (its queue gone, no memory for the text).
class refusing_history final : public history::collector {
public:
    void add(std::uint64_t, const network::flow&) override { throw std::runtime_error("no room for the line"); }
};

TEST(SessionEnd, ALineTheAccessLogRefusesIsLoggedAndCounted) {
    const auto counters = perf::counters_factory::create();
    std::ostringstream text;
    const auto previous = spdlog::default_logger();
    spdlog::set_default_logger(
        std::make_shared<spdlog::logger>("test", std::make_shared<spdlog::sinks::ostream_sink_mt>(text)));
    ostrany::test::temp_folder temp;
    auto ios = std::make_shared<asio::io_context>();
    auto strand = std::make_shared<network::strand_type>(asio::make_strand(*ios));
    const auto services = ostrany::test::session_services(temp.path, std::make_shared<refusing_history>());
    const auto before = ostrany::test::current_perf_values();
    std::uint64_t id = 0;
    {
        auto s = std::make_shared<network::session>(ios, strand, services);
        id = s->id();
        s->tx().flow().request = std::make_shared<br::request>();
    }
    const auto after = ostrany::test::current_perf_values();
    spdlog::set_default_logger(previous);
    const std::pair<std::string, std::uint32_t> lost{"Ostrany - Sessions", 8};
    EXPECT_EQ(after.at(lost) - before.at(lost), 1u);
    EXPECT_THAT(text.str(), HasSubstr("session " + std::to_string(id) +
                                      " lost its transaction's access log line: no room for the line"));
}

}  // namespace

namespace {

// A plain listener that keeps an eye on every session it made, and connects to origins on loopback.
struct watched_proxy : ostrany::test::loopback_proxy {
    std::mutex mutex;
    std::vector<std::weak_ptr<network::session>> made;

    watched_proxy() {
        services.connector = ostrany::test::system_trust_connector(services.openssl);
        listen([this](const strand_ptr& strand, const socket_ptr& socket) {
            auto s = network::make_plain_session(ios, strand, services);
            {
                std::lock_guard lock(mutex);
                made.push_back(s->session);
            }
            s->start(socket);
        });
        run();
    }
    ~watched_proxy() { stop(); }

    std::size_t sessions_made() {
        std::lock_guard lock(mutex);
        return made.size();
    }
    std::size_t sessions_alive() {
        std::lock_guard lock(mutex);
        std::size_t n = 0;
        for (const auto& w : made) n += w.expired() ? 0 : 1;
        return n;
    }
    // Waits (the proxy running on) until no session is left, or the time is up.
    std::size_t sessions_alive_after(std::chrono::milliseconds limit) {
        for (auto waited = 0ms; sessions_alive() > 0 && waited < limit; waited += 10ms)
            std::this_thread::sleep_for(10ms);
        return sessions_alive();
    }
};

// Reads from a blocking socket until `done` says so, the peer ends or five seconds pass quietly.
template <typename Done>
std::string read_until(tcp::socket& socket, Done done) {
    std::string got;
    char buf[16384];
    while (!done(got)) {
        pollfd p{socket.native_handle(), POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) break;
        boost::system::error_code ec;
        got.append(buf, socket.read_some(asio::buffer(buf), ec));
        if (ec) break;
    }
    return got;
}
auto has(const std::string& text) {
    return [text](const std::string& got) { return got.find(text) != std::string::npos; };
}
auto at_least(std::size_t n) {
    return [n](const std::string& got) { return got.size() >= n; };
}

// Whatever a session was doing, it goes once its peers have gone (or only the browser, while the kept
// origin connection idles on): nothing else would ever free a session that outlived its connections.
TEST(SessionEnd, ASessionGoesWithItsConnectionsWhateverStateItWasIn) {
    enum class step { answered_and_kept, awaiting_answer, mid_upload, mid_answer, tunnel };
    struct row {
        const char* state;
        step at;
        bool origin_closes;
    } rows[] = {
        {"kept alive between requests, the origin connection idling on", step::answered_and_kept, false},
        {"kept alive between requests", step::answered_and_kept, true},
        {"waiting for the answer", step::awaiting_answer, true},
        {"in the middle of an upload", step::mid_upload, true},
        {"in the middle of an answer", step::mid_answer, true},
        {"tunnelling", step::tunnel, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.state);
        watched_proxy p;
        asio::io_context peers;
        tcp::acceptor origin_side(peers, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        const auto authority = "127.0.0.1:" + std::to_string(origin_side.local_endpoint().port());
        tcp::socket browser(peers);
        tcp::socket origin(peers);
        browser.connect(p.endpoint());

        const std::string get = "GET http://" + authority + "/a HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
        switch (r.at) {
            case step::answered_and_kept:
            case step::awaiting_answer:
            case step::mid_answer:
                asio::write(browser, asio::buffer(get));
                break;
            case step::mid_upload:
                asio::write(browser, asio::buffer("POST http://" + authority + "/up HTTP/1.1\r\nHost: " + authority +
                                                  "\r\nContent-Length: 1000000\r\n\r\n" + std::string(20000, 'u')));
                break;
            case step::tunnel:
                asio::write(browser, asio::buffer("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n"));
                break;
        }
        pollfd incoming{origin_side.native_handle(), POLLIN, 0};
        ASSERT_EQ(::poll(&incoming, 1, 10000), 1) << "the proxy never connected to the origin";
        origin_side.accept(origin);

        switch (r.at) {
            case step::answered_and_kept:
                EXPECT_THAT(read_until(origin, has("\r\n\r\n")), StartsWith("GET /a HTTP/1.1\r\n"));
                asio::write(origin, asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")));
                EXPECT_THAT(read_until(browser, has("\r\n\r\nok")), testing::EndsWith("\r\n\r\nok"));
                break;
            case step::awaiting_answer:
                EXPECT_THAT(read_until(origin, has("\r\n\r\n")), StartsWith("GET /a HTTP/1.1\r\n"));
                break;
            case step::mid_upload:
                EXPECT_GE(read_until(origin, at_least(10000)).size(), 10000u);
                break;
            case step::mid_answer:
                EXPECT_THAT(read_until(origin, has("\r\n\r\n")), StartsWith("GET /a HTTP/1.1\r\n"));
                asio::write(origin, asio::buffer("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" +
                                                 std::string(20000, 'd')));
                EXPECT_GE(read_until(browser, at_least(10000)).size(), 10000u);
                break;
            case step::tunnel:
                EXPECT_THAT(read_until(browser, has("\r\n\r\n")), StartsWith("HTTP/1.1 200"));
                asio::write(browser, asio::buffer(std::string("ping")));
                EXPECT_EQ(read_until(origin, at_least(4)), "ping");
                break;
        }
        ASSERT_EQ(p.sessions_made(), 1u);
        ASSERT_EQ(p.sessions_alive(), 1u);

        browser.close();
        if (r.origin_closes) origin.close();
        EXPECT_EQ(p.sessions_alive_after(10s), 0u);
    }
}

}  // namespace
