#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "libs.core/br/policies.hpp"
#include "libs.core/br/processor.hpp"
#include "libs/network_listener/listeners.hpp"
#include "libs/network_session/session.hpp"
#include "tests/unit/support/error_of.hpp"
#include "tests/unit/support/service_bundle.hpp"
#include "tests/unit/support/tls_material.hpp"
#include "tests/unit/support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using network::tcp;
using ostrany::test::error_of;
using testing::EndsWith;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

// Every request gets the proxy's own answer until forwarding exists.
// Requests go to a closed loopback port: the answer is the proxy's own, and no name is looked up.
constexpr const char* proxy_reply_start = "HTTP/1.1 504 Gateway Timeout\r\nX-Ostrany-Version: 4.9\r\n";

struct scratch {
    std::filesystem::path path;
    scratch() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "ostrany-listener-XXXXXX").string();
        path = ostrany::test::made_temp_folder(tmpl.data());
    }
    ~scratch() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

// An I/O context whose queued completions can be destroyed: they hold sessions and the context.
struct owned_context : asio::io_context {
    void discard_pending() { shutdown(); }
};

const ostrany::test::issued& authority() {
    static const auto ca = ostrany::test::make_authority("Listener Test CA");
    return ca;
}

network::listener_config plain_settings() {
    network::listener_config c;
    c.type = 0;
    c.address = "127.0.0.1";
    c.port = "0";
    c.origin.verify = "winstore";
    c.origin.trusted_bundle = OSTRANY_SOURCE_DIR "/src.res/opt/ostrany/var/spool/ccadb/ccadb.pem";
    c.origin.intermediates = OSTRANY_SOURCE_DIR "/src.res/opt/ostrany/var/spool/ccadb_intermediate";
    c.decryption.ca.pem = authority().both();
    return c;
}

network::listener_config secure_settings() {
    auto c = plain_settings();
    c.type = 1;
    static const auto leaf = ostrany::test::make_leaf(authority(), "localhost", false);
    c.certificate = leaf.both();
    return c;
}

struct ListenerFactory : testing::Test {
    scratch dir;
    std::shared_ptr<owned_context> ios = std::make_shared<owned_context>();
    void TearDown() override { ios->discard_pending(); }
    network::services bundle = ostrany::test::service_bundle(dir.path.string());

    std::string refusal(const network::listener_config& c) {
        return error_of([&] { network::listener_factory::construct(ios, c, bundle); });
    }
};

TEST_F(ListenerFactory, ChecksTheContextAndTheServicesInOrder) {
    EXPECT_THAT(error_of([&] { network::listener_factory::construct(nullptr, plain_settings(), bundle); }),
                EndsWith("ios is null"));
    EXPECT_THAT(error_of([&] { network::listener_factory::construct(nullptr, plain_settings(), bundle); }),
                testing::StartsWith("src/libs/network_listener/factory("));
    const std::pair<std::function<void(network::services&)>, const char*> cases[] = {
        {[](auto& s) { s.openssl.reset(); }, "openssl is null"},
        {[](auto& s) { s.filter.reset(); }, "filter is null"},
        {[](auto& s) { s.history.reset(); }, "history is null"},
        {[](auto& s) { s.resolver.reset(); }, "resolver is null"},
        {[](auto& s) { s.limiter.reset(); }, "limiter is null"},
        {[](auto& s) { s.throttler.reset(); }, "throttler is null"},
        {[](auto& s) { s.authenticator.reset(); }, "authenticator is null"},
        {[](auto& s) { s.workers.reset(); }, "workers is null"},
        {[](auto& s) { s.lookups.reset(); }, "lookups is null"},
        {[](auto& s) { s.openssl.reset(); s.authenticator.reset(); }, "openssl is null"},
    };
    for (const auto& [strip, text] : cases) {
        auto b = bundle;
        strip(b);
        EXPECT_THAT(error_of([&] { network::listener_factory::construct(ios, plain_settings(), b); }), EndsWith(text));
    }
    auto no_responder = bundle;
    no_responder.responder.reset();
    EXPECT_NO_THROW(network::listener_factory::construct(ios, plain_settings(), no_responder));
}

TEST_F(ListenerFactory, RefusesUnknownTypesAndVerifyTexts) {
    auto c = plain_settings();
    c.type = 2;
    EXPECT_THAT(refusal(c), EndsWith("unacceptable listener type is specified (not explicit_http or explicit_https)"));
    const std::pair<const char*, const char*> verify[] = {
        {"CERTMGR", "unknown or invalid origin verify mode: CERTMGR"},
        {"", "unknown or invalid origin verify mode: "},
        {"winstore ", "unknown or invalid origin verify mode: winstore "},
    };
    for (const auto& [text, message] : verify) {
        auto v = plain_settings();
        v.origin.verify = text;
        EXPECT_EQ(refusal(v), message);
    }
    for (const char* text : {"certmgr", "winstore"}) {
        auto v = plain_settings();
        v.origin.verify = text;
        EXPECT_EQ(refusal(v), "") << text;
    }
    // "ccadb" is a known text, but its mode is refused by the origin connector.
    auto v = plain_settings();
    v.origin.verify = "ccadb";
    EXPECT_THAT(refusal(v), Not(HasSubstr("unknown or invalid origin verify mode")));
    EXPECT_NE(refusal(v), "");
}

TEST_F(ListenerFactory, CertificateModeNeedsItsAuthoritiesFile) {
    const std::string message =
        "client tls authentication authorities file is empty or does not exist although the client TLS certificate "
        "authentication is enabled";
    auto c = secure_settings();
    c.auth = network::auth_mode::auth_certs;
    c.client_ca.path = "";
    EXPECT_THAT(refusal(c), EndsWith(message));
    EXPECT_THAT(refusal(c), testing::StartsWith("src/libs/network_listener/secure("));
    c.client_ca.path = (dir.path / "missing.pem").string();
    EXPECT_THAT(refusal(c), EndsWith(message));
    c.client_ca.path = dir.path.string();  // a folder exists, and cannot be loaded
    EXPECT_THAT(refusal(c), HasSubstr("load_verify_file"));
    // Other modes never look at it.
    c.auth = network::auth_mode::basic;
    EXPECT_EQ(refusal(c), "");
}

TEST_F(ListenerFactory, RefusesACertificateTextWithoutKey) {
    auto c = secure_settings();
    c.certificate = authority().certificate;
    EXPECT_THAT(refusal(c), HasSubstr("use_private_key"));
}

// A running listener with its I/O thread.
// A filter service holding one default policy that does not waive authentication.
class default_policy_filter final : public br::filter {
    class one_policy final : public br::policies {
    public:
        one_policy() { record_.name = "default"; }
        const br::cfg::policy& default_policy() const override { return record_; }
        std::shared_ptr<br::policy> select(const br::identity&, const br::selection& how) const override {
            return br::policy_factory::construct(br::compiled_policy_factory::construct(record_), "default",
                                                 how.generation);
        }

    private:
        br::cfg::policy record_;
    };

public:
    std::shared_ptr<const br::generation> current() override { return generation_; }
    std::shared_ptr<flt::engines> engines() override { return nullptr; }
    std::shared_ptr<br::policies> policies() override { return policies_; }
    void set_engines(std::shared_ptr<flt::engines>) override {}
    void set_policies(std::shared_ptr<br::policies>) override {}
    void set_engines_and_policies(std::shared_ptr<flt::engines>, std::shared_ptr<br::policies>) override {}

private:
    std::shared_ptr<br::policies> policies_ = std::make_shared<one_policy>();
    std::shared_ptr<const br::generation> generation_ =
        std::make_shared<const br::generation>(br::generation{1, nullptr, policies_});
};

struct served {
    scratch dir;
    std::shared_ptr<owned_context> ios = std::make_shared<owned_context>();
    asio::executor_work_guard<asio::io_context::executor_type> work{ios->get_executor()};
    std::shared_ptr<network::listener> listener;
    std::thread runner;

    explicit served(const network::listener_config& settings, std::shared_ptr<br::filter> filter = nullptr) {
        auto bundle = ostrany::test::service_bundle(dir.path.string());
        if (filter) bundle.filter = std::move(filter);
        listener = network::listener_factory::construct(ios, settings, bundle);
        runner = std::thread([this] { ios->run(); });
    }
    ~served() { stop(); }
    void stop() {
        if (!runner.joinable()) return;
        work.reset();
        ios->stop();
        runner.join();
        listener.reset();
        ios->discard_pending();
    }
    tcp::endpoint endpoint() { return dynamic_cast<network::listener1&>(*listener).local_endpoint(); }

    // The access-log lines, once the listener and its services are gone.
    std::vector<boost::json::value> log_lines() {
        stop();
        std::vector<boost::json::value> out;
        for (int i = 0; i < 40 && out.empty(); ++i) {
            for (const auto& e : std::filesystem::directory_iterator(dir.path)) {
                std::ifstream in(e.path(), std::ios::binary);
                std::string line;
                while (std::getline(in, line)) {
                    EXPECT_EQ(line.back(), '\r');
                    line.pop_back();
                    out.push_back(boost::json::parse(line));
                }
            }
            if (out.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return out;
    }
};

template <typename Stream>
std::string read_to_end(Stream& s) {
    std::string got;
    char buf[4096];
    boost::system::error_code ec;
    for (;;) {
        const auto n = s.read_some(asio::buffer(buf), ec);
        got.append(buf, n);
        if (ec) return got;
    }
}

TEST(PlainListener, AnswersEachConnectionAndLogsTheTransaction) {
    served s(plain_settings());
    const std::string request = "GET http://127.0.0.1:1/a HTTP/1.1\r\nHost: 127.0.0.1:1\r\nAccept: */*\r\n\r\n";
    asio::io_context client_ios;
    std::uint16_t client_port = 0;
    std::string reply;
    for (int i = 0; i < 2; ++i) {
        tcp::socket client(client_ios);
        client.connect(s.endpoint());
        client_port = client.local_endpoint().port();
        asio::write(client, asio::buffer(request));
        reply = read_to_end(client);
        EXPECT_THAT(reply, StartsWith(proxy_reply_start));
    }
    const auto lines = s.log_lines();
    ASSERT_EQ(lines.size(), 2u);
    const auto& last = lines[1];
    EXPECT_NE(lines[0].at("session"), last.at("session"));
    EXPECT_EQ(last.at_pointer("/flow/style").as_string(), "proxy");
    EXPECT_EQ(last.at_pointer("/flow/meta/user_ip").as_string(), "127.0.0.1");
    EXPECT_EQ(last.at_pointer("/flow/meta/proxy_ip").as_string(), "127.0.0.1");
    EXPECT_EQ(last.at_pointer("/flow/meta/cread").as_string(), std::to_string(request.size()));
    EXPECT_EQ(last.at_pointer("/flow/meta/cwritten").as_string(), std::to_string(reply.size()));
    EXPECT_EQ(last.at_pointer("/flow/request/url").as_string(), "http://127.0.0.1:1/a");
    EXPECT_EQ(last.at_pointer("/flow/request/headers/0/value").as_string(), "127.0.0.1:1");
    EXPECT_EQ(last.at_pointer("/flow/response/code").as_int64(), 504);
    (void)client_port;
}

struct tls_client {
    ssl::context ctx{ssl::context::tls_client};
    explicit tls_client(const ostrany::test::issued* certificate = nullptr) {
        ctx.add_certificate_authority(asio::buffer(authority().certificate));
        ctx.set_verify_mode(ssl::verify_peer);
        if (certificate) {
            const auto pem = certificate->both();
            ctx.use_private_key(asio::buffer(pem), ssl::context::pem);
            ctx.use_certificate_chain(asio::buffer(pem));
        }
    }
    // The reply to one request, or the error that ended the exchange.
    std::string exchange(const tcp::endpoint& to, int version) {
        asio::io_context client_ios;
        ssl::stream<tcp::socket> s(client_ios, ctx);
        SSL_set_min_proto_version(s.native_handle(), version);
        SSL_set_max_proto_version(s.native_handle(), version);
        if (version < TLS1_2_VERSION) SSL_set_security_level(s.native_handle(), 0);
        s.next_layer().connect(to);
        boost::system::error_code ec;
        s.handshake(ssl::stream_base::client, ec);
        if (ec) return "handshake: " + ec.message();
        asio::write(s, asio::buffer(std::string("GET http://127.0.0.1:1/ HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n")), ec);
        if (ec) return "write: " + ec.message();
        return read_to_end(s);
    }
};

TEST(SecureListener, ServesTls12And13Only) {
    served s(secure_settings());
    tls_client client;
    EXPECT_THAT(client.exchange(s.endpoint(), TLS1_2_VERSION), StartsWith(proxy_reply_start));
    EXPECT_THAT(client.exchange(s.endpoint(), TLS1_3_VERSION), StartsWith(proxy_reply_start));
    EXPECT_THAT(client.exchange(s.endpoint(), TLS1_1_VERSION), testing::StartsWith("handshake: "));
    EXPECT_THAT(client.exchange(s.endpoint(), TLS1_VERSION), testing::StartsWith("handshake: "));
}

TEST(SecureListener, SendsTheChainOfItsCertificateText) {
    const auto intermediate = ostrany::test::make_intermediate(authority(), "Listener Test Intermediate");
    const auto leaf = ostrany::test::make_leaf(intermediate, "localhost", false);
    auto settings = secure_settings();
    settings.certificate = leaf.key + leaf.certificate + intermediate.certificate;
    served s(settings);
    // The client trusts only the root: it verifies the leaf through the intermediate the proxy sends.
    EXPECT_THAT(tls_client().exchange(s.endpoint(), TLS1_3_VERSION), StartsWith(proxy_reply_start));
    settings.certificate = leaf.both();
    served without_chain(settings);
    EXPECT_THAT(tls_client().exchange(without_chain.endpoint(), TLS1_3_VERSION), testing::StartsWith("handshake: "));
}

TEST(Listener, IPv6ListenersTakeIPv6Only) {
    // With v6-only set, an IPv4 and an IPv6 wildcard listener share one port number.
    scratch dir;
    auto ios = std::make_shared<owned_context>();
    const auto bundle = ostrany::test::service_bundle(dir.path.string());
    auto v6 = plain_settings();
    v6.address = "::";
    auto v4 = plain_settings();
    v4.address = "0.0.0.0";
    // The IPv6 port comes from the kernel's free ports of IPv6 alone: a test running beside this one may
    // hold the same number on IPv4. Only that clash earns another pair of ports.
    std::shared_ptr<network::listener> six, four;
    for (int attempt = 0; attempt < 5 && !four; ++attempt) {
        try {
            six = network::listener_factory::construct(ios, v6, bundle);
        } catch (const std::exception& e) {
            GTEST_SKIP() << "no IPv6 on this machine: " << e.what();
        }
        v4.port = std::to_string(dynamic_cast<network::listener1&>(*six).local_endpoint().port());
        try {
            four = network::listener_factory::construct(ios, v4, bundle);
        } catch (const boost::system::system_error& e) {
            // Were the IPv6 listener not v6-only, every port would clash: five clashes fail below.
            if (e.code() != boost::asio::error::address_in_use) throw;
        }
    }
    EXPECT_TRUE(four);
    four.reset();
    six.reset();
    ios->discard_pending();
}

TEST(SecureListener, CertificateModeRequiresACertificateOfAnAcceptedAuthority) {
    scratch files;
    const auto client_ca = ostrany::test::make_authority("Client CA");
    const auto other_ca = ostrany::test::make_authority("Other CA");
    const auto alice = ostrany::test::make_leaf(client_ca, "alice", true);
    const auto mallory = ostrany::test::make_leaf(other_ca, "mallory", true);
    const auto path = files.path / "client_auth_ca.pem";
    { std::ofstream(path) << client_ca.certificate; }
    auto settings = secure_settings();
    settings.auth = network::auth_mode::auth_certs;
    settings.client_ca.path = path.string();
    served s(settings, std::make_shared<default_policy_filter>());

    EXPECT_THAT(tls_client(&alice).exchange(s.endpoint(), TLS1_2_VERSION), StartsWith(proxy_reply_start));
    EXPECT_THAT(tls_client(&alice).exchange(s.endpoint(), TLS1_3_VERSION), StartsWith(proxy_reply_start));
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        // TLS 1.3 finishes the client's side before the server refuses: nothing comes back then.
        EXPECT_THAT(tls_client().exchange(s.endpoint(), version), Not(StartsWith(proxy_reply_start))) << version;
        EXPECT_THAT(tls_client(&mallory).exchange(s.endpoint(), version), Not(StartsWith(proxy_reply_start))) << version;
    }
}

// The listening socket of this process bound to port, found among its open descriptors.
int listening_descriptor(std::uint16_t port) {
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(e.path().filename().string());
        int listening = 0;
        socklen_t len = sizeof listening;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) continue;
        sockaddr_in at{};
        len = sizeof at;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) == 0 && at.sin_family == AF_INET &&
            ntohs(at.sin_port) == port)
            return fd;
    }
    return -1;
}

// Connections completed by the system and waiting to be accepted.
unsigned listen_queue(int fd) {
    tcp_info info{};
    socklen_t len = sizeof info;
    EXPECT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len), 0);
    return info.tcpi_unacked;
}

TEST(Listener, OneAcceptCompletionTakesInTheWholeBurstOfQueuedConnects) {
    // A burst of connects must not wait for one turn of a busy I/O loop each.
    for (const bool secure : {false, true}) {
        SCOPED_TRACE(secure ? "secure" : "plain");
        scratch dir;
        auto ios = std::make_shared<owned_context>();
        auto listener = network::listener_factory::construct(ios, secure ? secure_settings() : plain_settings(),
                                                             ostrany::test::service_bundle(dir.path.string()));
        const auto at = dynamic_cast<network::listener1&>(*listener).local_endpoint();
        const int fd = listening_descriptor(at.port());
        ASSERT_GE(fd, 0);

        constexpr unsigned burst = 40;
        asio::io_context client_ios;
        std::vector<std::unique_ptr<tcp::socket>> clients;
        for (unsigned i = 0; i < burst; ++i) {
            clients.push_back(std::make_unique<tcp::socket>(client_ios));
            clients.back()->connect(at);
        }
        ASSERT_EQ(listen_queue(fd), burst);
        // Handlers one at a time until the first accept completion has run.
        while (listen_queue(fd) == burst) ASSERT_EQ(ios->run_one(), 1u);
        EXPECT_EQ(listen_queue(fd), 0u);

        if (!secure) {
            // And every one of them is served.
            std::thread runner([&] { ios->run(); });
            const std::string request = "GET http://127.0.0.1:1/a HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n";
            for (auto& c : clients) asio::write(*c, asio::buffer(request));
            for (auto& c : clients) EXPECT_THAT(read_to_end(*c), StartsWith(proxy_reply_start));
            ios->stop();
            runner.join();
        }
        clients.clear();
        listener.reset();
        ios->discard_pending();
    }
}

// The proxy's end of the connection whose browser end is bound to `browser`; -1 until it is accepted.
int accepted_descriptor(const tcp::endpoint& browser) {
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(e.path().filename().string());
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && peer.sin_family == AF_INET &&
            ntohs(peer.sin_port) == browser.port())
            return fd;
    }
    return -1;
}

TEST(Listener, AcceptedConnectionsSendEachWriteAtOnceFromTheStart) {
    // Sessions leave the option to the listening socket, which every accepted one inherits; a connection
    // without it would hold each small write until the browser acknowledged the one before.
    for (const bool secure : {false, true}) {
        SCOPED_TRACE(secure ? "secure" : "plain");
        served s(secure ? secure_settings() : plain_settings());
        asio::io_context client_ios;
        tcp::socket client(client_ios);
        client.connect(s.endpoint());
        int fd = -1;
        for (int i = 0; i < 200 && fd < 0; ++i) {
            fd = accepted_descriptor(client.local_endpoint());
            if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_GE(fd, 0);
        int on = 0;
        socklen_t size = sizeof on;
        ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &size), 0);
        EXPECT_NE(on, 0);
    }
}

}  // namespace
