#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <openssl/x509.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "libs/history/collector.hpp"
#include "libs/network_server/limiter.hpp"
#include "libs/network_session/responder.hpp"
#include "libs/network_session/states.hpp"
#include "tests/unit/support/service_bundle.hpp"
#include "tests/unit/support/session_fixture.hpp"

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
            network::make_plain_session(ios, strand, services)->start(socket);
        });
        run();
    }
    ~proxy() { stop(); }

    // Waits until `n` flows were recorded (or a second passed) and returns them.
    std::vector<std::pair<std::int32_t, network::flow>> flows(std::size_t n) {
        for (int i = 0; i < 100 && history->records().size() < n; ++i) std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(50ms);  // a stray second record would show now
        return history->records();
    }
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
    const auto flows = p.flows(1);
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
    for (int i = 0; i < 100 && p.limiter->released() < 2; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(p.limiter->released(), 2);
}

TEST(Session, DebugFileHoldsTheSessionWithCredentialsMasked) {
    proxy p(100, 3);
    exchange(p.endpoint(), "GET http://127.0.0.1:1/ HTTP/1.1\r\nHost: 127.0.0.1:1\r\nProxy-Authorization: Basic c2VjcmV0\r\n\r\n");
    ASSERT_EQ(p.flows(1).size(), 1u);
    std::filesystem::path file;
    for (int i = 0; i < 100 && file.empty(); ++i) {
        for (const auto& e : std::filesystem::directory_iterator(p.temp.path))
            if (e.path().extension() == ".debug") file = e.path();
        if (file.empty()) std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(file.empty());
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    const auto id = file.stem().string().substr(7);
    EXPECT_THAT(text.str(), HasSubstr("| session " + id + " constructed\n"));
    EXPECT_THAT(text.str(), HasSubstr("Proxy-Authorization: *** masked ***"));
    EXPECT_THAT(text.str(), Not(HasSubstr("c2VjcmV0")));
    EXPECT_THAT(text.str(), testing::EndsWith("| session " + id + " destroyed\n"));
}

TEST(SessionTimeout, ClosesTheBrowserConnectionAndCanBeReplaced) {
    auto ios = std::make_shared<asio::io_context>();
    auto strand = std::make_shared<network::strand_type>(asio::make_strand(*ios));
    tcp::acceptor acceptor(*ios, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(*ios);
    client.connect(acceptor.local_endpoint());
    auto accepted = std::make_shared<tcp::socket>(*strand);
    acceptor.accept(*accepted);
    auto s = std::make_shared<network::session>(ios, strand);
    s->acceptee = accepted;
    network::arm_timeout(s, 10s);
    network::arm_timeout(s, 50ms);  // replaces the first
    const auto start = std::chrono::steady_clock::now();
    ios->run_for(2s);
    EXPECT_TRUE(s->timed_out);
    EXPECT_FALSE(accepted->is_open());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

    // A cancelled limit never fires, and a destroyed session leaves nothing behind.
    auto other = std::make_shared<tcp::socket>(*strand);
    tcp::socket client2(*ios);
    client2.connect(acceptor.local_endpoint());
    acceptor.accept(*other);
    auto s2 = std::make_shared<network::session>(ios, strand);
    s2->acceptee = other;
    network::arm_timeout(s2, 20ms);
    s2->cancel_timeout();
    ios->restart();
    ios->run_for(200ms);
    EXPECT_FALSE(s2->timed_out);
    EXPECT_TRUE(other->is_open());
    network::arm_timeout(s2, 20ms);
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
    auto ios = std::make_shared<asio::io_context>();
    auto strand = std::make_shared<network::strand_type>(asio::make_strand(*ios));
    auto history = std::make_shared<captured_history>();
    {
        auto s = std::make_shared<network::session>(ios, strand);
        s->history = history;
        s->flow.id = 1;
        s->flow.request = std::make_shared<br::request>();
        s->flow.request->url = "http://a/";
    }
    {
        // A flow an end state recorded is cleared: nothing more is written.
        auto s = std::make_shared<network::session>(ios, strand);
        s->history = history;
        s->flow.request = std::make_shared<br::request>();
        std::make_shared<network::finish_transaction>(s)->finish_and_close();
    }
    const auto flows = history->records();
    ASSERT_EQ(flows.size(), 2u);
    EXPECT_EQ(flows[0].second.request->url, "http://a/");
    EXPECT_NE(flows[0].second.timings.flow.end, 0);
}

}  // namespace
