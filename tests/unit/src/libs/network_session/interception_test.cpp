#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "include.core/records/proxy_error.hpp"
#include "libs.core/protocol/factory.hpp"
#include "libs/crypto_ca/ca.hpp"
#include "libs/history/collector.hpp"
#include "libs/network_client/conn.hpp"
#include "libs/network_origin/connector.hpp"
#include "libs/network_session/decryptor.hpp"
#include "libs/network_session/interception.hpp"
#include "libs/network_session/processor.hpp"
#include "libs/network_session/responder.hpp"
#include "libs/network_session/steps.hpp"
#include "tests/unit/support/blocking_processor.hpp"
#include "tests/unit/support/service_bundle.hpp"
#include "tests/unit/support/session_fixture.hpp"
#include "tests/unit/support/tls_material.hpp"
#include "tests/unit/support/socket_events.hpp"

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

std::shared_ptr<br::request> connect_request(const std::string& authority, std::int64_t categories = 0,
                                             std::uint32_t excludes = 0) {
    auto r = std::make_shared<br::request>();
    http::factory::construct_request("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n",
                                     br::proxy_style, r);
    r->categories = categories;
    r->excludes = excludes;
    return r;
}

// ---- the decision ----

struct decision_row {
    std::int32_t mode;
    std::set<std::string> targets;
    std::string authority;
    bool expected;
    std::int64_t categories = 0;
    std::uint32_t excludes = 0;
    bool skip_decrypt = false;
    std::uint64_t trusted = 0;
};

TEST(Decryptor, DecisionByModeTargetsPolicyCategoriesAndExclusions) {
    ostrany::test::temp_folder folder;
    const auto services = ostrany::test::session_services(folder.path);
    const std::uint64_t trusted = (1ULL << 3) | (1ULL << 5);
    const decision_row rows[] = {
        {0, {"a.b", ".a.b"}, "a.b:443", false},  // mode 0 never intercepts
        {1, {".a.b"}, "X.A.B:443", true},        // suffix, any case, port dropped
        {1, {".a.b"}, "a.b:443", true},          // the suffix entry also names its bare host
        {1, {".a.b"}, "xa.b:443", false},
        {1, {"a.b"}, "a.b:443", true},
        {1, {"a.b"}, "x.a.b:443", false},  // an exact entry has no sub-domains
        {1, {".b"}, "x.b:443", true},
        {1, {".b"}, "b:443", false},  // a one-label suffix does not name its bare host
        {1, {"."}, "x.b:443", false},
        {1, {""}, "x.b:443", false},
        {1, {"Localhost"}, "localhost:8443", true},
        {1, {"a.b"}, "c.d:443", false},
        {1, {".x.y.z"}, "w.x.y.z:443", true},  // a longer suffix is found after the shorter ones
        {2, {}, "c.d:443", true},
        {2, {}, "c.d:443", false, 0, 0, true},               // policy skips decryption
        {2, {"c.d"}, "c.d:443", true, 0, 0, true},           // a target wins over the policy
        {2, {}, "c.d:443", false, 1LL << 3, 0, false, trusted},  // all categories trusted
        {2, {}, "c.d:443", false, (1LL << 3) | (1LL << 5), 0, false, trusted},
        {2, {}, "c.d:443", true, (1LL << 3) | (1LL << 4), 0, false, trusted},  // one outside
        {2, {"c.d"}, "c.d:443", true, 1LL << 3, 0, false, trusted},
        {2, {}, "c.d:443", true, 0, 0, false, trusted},  // no categories: the trusted test does not apply
        {2, {}, "c.d:443", false, 0, 0x1},               // excluded from decryption
        {2, {}, "c.d:443", true, 0, 0x2},                // another exclusion does not count
        {2, {".d"}, "c.d:443", true, 0, 0x1},
        {2, {}, "[::1]:443", true},
        // hosts and targets compare in one canonical form, whatever the spelling
        {1, {"127.0.0.1"}, "127.1:443", true},
        {1, {"127.0.0.1"}, "2130706433:443", true},
        {1, {"127.0.0.1"}, "0x7f000001:443", true},
        {1, {"127.0.0.1"}, "0177.0.0.1:443", true},
        {1, {"127.0.0.1"}, "127.0.0.01:443", true},
        {1, {"127.0.0.1"}, "[::ffff:127.0.0.1]:443", true},
        {1, {"127.0.0.1"}, "127.0.0.2:443", false},
        {1, {"0x7F000001"}, "127.0.0.1:443", true},
        {1, {"[2001:DB8:0::1]"}, "[2001:db8::1]:443", true},
        {1, {"a.b."}, "A.B.:443", true},
        {1, {".a.b."}, "x.a.b.:443", true},
        {1, {"10.0.0.5"}, "10.0.0.5.a.b:443", false},  // a name that begins like an address is a name
    };
    for (const auto& row : rows) {
        auto ios = std::make_shared<asio::io_context>();
        auto strand = std::make_shared<network::strand_type>(asio::make_strand(*ios));
        auto s = std::make_shared<network::session>(ios, strand, services);
        network::listener_config settings;
        settings.decryption.mode = row.mode;
        settings.decryption.targets = row.targets;
        settings.decryption.trusted = row.trusted;
        s->services().settings = std::make_shared<const network::listener_config>(settings);
        auto policy = std::make_shared<ostrany::test::blocking_processor>(std::set<std::string>{});
        policy->skip_decrypt_ = row.skip_decrypt;
        s->tx().use(policy);
        network::decryptor d(s->services(), s->tx());
        EXPECT_EQ(d.should_decrypt(*connect_request(row.authority, row.categories, row.excludes)), row.expected)
            << "mode " << row.mode << " " << row.authority << " categories " << row.categories << " excludes "
            << row.excludes << " skip " << row.skip_decrypt;
    }
}

TEST(Decryptor, MatchingEntry) {
    ostrany::test::temp_folder folder;
    auto ios = std::make_shared<asio::io_context>();
    auto strand = std::make_shared<network::strand_type>(asio::make_strand(*ios));
    auto s = std::make_shared<network::session>(ios, strand, ostrany::test::session_services(folder.path));
    network::listener_config settings;
    settings.decryption.mode = 1;
    settings.decryption.targets = {".Example.ORG", "exact.test"};
    s->services().settings = std::make_shared<const network::listener_config>(settings);
    network::decryptor d(s->services(), s->tx());
    EXPECT_EQ(d.is_always_target("WWW.example.org"), std::make_pair(true, std::string(".example.org")));
    EXPECT_EQ(d.is_always_target("example.org"), std::make_pair(true, std::string("example.org")));
    EXPECT_EQ(d.is_always_target("Exact.Test"), std::make_pair(true, std::string("exact.test")));
    EXPECT_FALSE(d.is_always_target("").first);
    EXPECT_FALSE(d.find_target(".").first);
}

// The target sets are filed once per settings and shared: sessions of one settings see the same
// entries, another settings its own, and an entry one decryptor adds stays its own.
TEST(Decryptor, SessionsOfOneSettingsShareItsTargetsOnly) {
    ostrany::test::temp_folder folder;
    const auto services = ostrany::test::session_services(folder.path);
    auto ios = std::make_shared<asio::io_context>();
    auto strand = std::make_shared<network::strand_type>(asio::make_strand(*ios));
    const auto settings_with = [](std::set<std::string> targets) {
        network::listener_config settings;
        settings.decryption.mode = 1;
        settings.decryption.targets = std::move(targets);
        return std::make_shared<const network::listener_config>(settings);
    };
    const auto one = settings_with({"one.test"});
    const auto session_of = [&](const std::shared_ptr<const network::listener_config>& settings) {
        auto s = std::make_shared<network::session>(ios, strand, services);
        s->services().settings = settings;
        return s;
    };
    const auto first_session = session_of(one);
    network::decryptor first(first_session->services(), first_session->tx());
    first.add_target("added.test");
    EXPECT_TRUE(first.is_always_target("added.test").first);
    EXPECT_TRUE(first.is_always_target("one.test").first);
    for (int i = 0; i < 3; ++i) {
        const auto s = session_of(one);
        network::decryptor again(s->services(), s->tx());
        EXPECT_TRUE(again.is_always_target("one.test").first);
        EXPECT_FALSE(again.is_always_target("added.test").first);
    }
    const auto other_session = session_of(settings_with({"two.test"}));
    network::decryptor other(other_session->services(), other_session->tx());
    EXPECT_TRUE(other.is_always_target("two.test").first);
    EXPECT_FALSE(other.is_always_target("one.test").first);
}

// ---- tunnels over loopback ----

using ostrany::test::captured_history;
using ostrany::test::temp_folder;

// Test certificates: the proxy's CA, the root that origins are trusted by, and a stranger root.
struct certificates {
    ostrany::test::issued proxy_ca = ostrany::test::make_authority("Tunnel Test Proxy CA");
    ostrany::test::issued origin_root = ostrany::test::make_authority("Tunnel Test Origin Root");
    ostrany::test::issued stranger = ostrany::test::make_authority("Tunnel Test Stranger");
    ostrany::test::issued origin = ostrany::test::make_leaf(origin_root, "localhost", false);
    ostrany::test::issued untrusted_origin = ostrany::test::make_leaf(stranger, "localhost", false);
    ostrany::test::issued listener = ostrany::test::make_leaf(proxy_ca, "localhost", false);
    temp_folder folder{"ostrany-tunnel"};
    std::string roots;
    certificates() {
        roots = (folder.path / "roots.pem").string();
        std::ofstream(roots) << origin_root.certificate;
        std::filesystem::create_directory(folder.path / "no-roots");
        // The origin connections verify against the system store, which these point at.
        setenv("SSL_CERT_FILE", roots.c_str(), 1);
        setenv("SSL_CERT_DIR", (folder.path / "no-roots").c_str(), 1);
    }
};

const certificates& certs() {
    static const certificates c;
    return c;
}

// A TLS origin on loopback answering every request with "hello"; a silent one accepts and says nothing.
struct tls_origin {
    asio::io_context ios;
    ssl::context context{ssl::context::tls_server};
    tcp::acceptor acceptor{ios, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    bool silent;
    std::vector<std::shared_ptr<tcp::socket>> held;
    std::thread thread;

    explicit tls_origin(const ostrany::test::issued& leaf, bool silent_origin = false) : silent(silent_origin) {
        context.use_private_key(asio::buffer(leaf.key), ssl::context::pem);
        context.use_certificate_chain(asio::buffer(leaf.certificate));
        accept();
        thread = std::thread([this] { ios.run(); });
    }
    ~tls_origin() {
        ios.stop();
        thread.join();
    }
    unsigned short port() const { return acceptor.local_endpoint().port(); }

    void accept() {
        auto socket = std::make_shared<tcp::socket>(ios);
        acceptor.async_accept(*socket, [this, socket](const boost::system::error_code& ec) {
            if (ec) return;
            if (silent)
                held.push_back(socket);
            else
                serve(std::make_shared<ssl::stream<tcp::socket>>(std::move(*socket), context));
            accept();
        });
    }
    static void serve(std::shared_ptr<ssl::stream<tcp::socket>> tls) {
        tls->async_handshake(ssl::stream_base::server, [tls](const boost::system::error_code& ec) {
            if (!ec) answer(tls, std::make_shared<std::string>());
        });
    }
    static void answer(std::shared_ptr<ssl::stream<tcp::socket>> tls, std::shared_ptr<std::string> buffer) {
        asio::async_read_until(*tls, asio::dynamic_buffer(*buffer), "\r\n\r\n",
                               [tls, buffer](const boost::system::error_code& ec, std::size_t n) {
                                   if (ec) return;
                                   buffer->erase(0, n);
                                   auto reply = std::make_shared<std::string>(
                                       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello");
                                   asio::async_write(*tls, asio::buffer(*reply),
                                                     [tls, reply, buffer](const boost::system::error_code& e, std::size_t) {
                                                         if (!e) answer(tls, buffer);
                                                     });
                               });
    }
};

// A listener in miniature whose sessions start as if a CONNECT had just been parsed and scanned.
struct tunnel_proxy {
    using starter = std::function<void(const std::shared_ptr<network::session>&)>;

    temp_folder temp{"ostrany-tunnel"};
    std::shared_ptr<ostrany::test::owned_context> ios = std::make_shared<ostrany::test::owned_context>();
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(*ios);
    tcp::acceptor acceptor{*ios, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    std::shared_ptr<captured_history> history = std::make_shared<captured_history>();
    std::shared_ptr<ostrany::test::blocking_processor> policy;
    network::services1 services = ostrany::test::session_services(temp.path, history);
    network::session_limit_values limits;
    std::shared_ptr<ssl::context> listener_context;  // set: a TLS listener
    std::string authority;
    starter start;
    std::atomic<int> browser_fd{-1};  // the proxy's end of the last browser connection accepted
    std::thread thread;

    // Without a starter the session takes the whole road from the first request head on.
    tunnel_proxy(std::string connect_to, starter how, bool tls_listener = false,
                 std::set<std::string> blocked = {"blocked.example"})
        : policy(std::make_shared<ostrany::test::blocking_processor>(std::move(blocked))),
          authority(std::move(connect_to)), start(std::move(how)) {
        const auto& c = certs();
        services.ca = crypto::ca_factory::construct({}, c.proxy_ca.both(), c.proxy_ca.both());
        network::origin::connector_config config;
        config.origin_verification_mode = network::origin::verify_mode_winstore;
        config.trusted = c.roots;
        services.connector = network::origin::connector_factory::construct(nullptr, config);
        services.settings.type = tls_listener ? 1 : 0;
        if (tls_listener) {
            listener_context = std::make_shared<ssl::context>(ssl::context::tls_server);
            listener_context->use_private_key(asio::buffer(c.listener.key), ssl::context::pem);
            listener_context->use_certificate_chain(asio::buffer(c.listener.certificate));
        }
        accept();
        thread = std::thread([this] { ios->run(); });
    }
    ~tunnel_proxy() {
        asio::post(*ios, [this] { acceptor.close(); });
        work.reset();
        ios->stop();
        thread.join();
        // As the server does: a site certificate still being built would deliver to the context that goes.
        services.workers->stop();
        ios->discard_pending();
    }
    tcp::endpoint endpoint() const { return acceptor.local_endpoint(); }

    void accept() {
        auto strand = std::make_shared<network::strand_type>(asio::make_strand(*ios));
        auto socket = std::make_shared<tcp::socket>(*strand);
        acceptor.async_accept(*socket, [this, strand, socket](const boost::system::error_code& ec) {
            if (ec) return;
            browser_fd = socket->native_handle();
            asio::post(*strand, [this, strand, socket] {
                auto s = std::make_shared<network::session>(ios, strand, services);
                s->services().limits = limits;
                network::accepted_peer peer;
                peer.user_ip = "127.0.0.1";
                if (!listener_context) {
                    peer.acceptee = socket;
                    s->browser().accepted(peer);
                    s->browser().attach(network::client::conn_factory::construct_plain(socket));
                    begin(s);
                    return;
                }
                auto stream = std::make_shared<network::tls_stream>(std::move(*socket), *listener_context);
                stream->async_handshake(ssl::stream_base::server,
                                        [this, s, stream, peer](const boost::system::error_code& e) mutable {
                    if (e) return;
                    peer.sacceptee = stream;
                    s->browser().accepted(peer);
                    s->browser().attach(network::client::conn_factory::construct_secure(stream));
                    begin(s);
                });
            });
            accept();
        });
    }

    void begin(const std::shared_ptr<network::session>& s) {
        auto& tx = s->tx();
        tx.use(policy);
        tx.first();
        auto& flow = tx.flow();
        flow.style = br::proxy_style;
        flow.meta.user_ip = "127.0.0.1";
        if (!start) {
            network::steps::wait_for_proxy_request(s);
            return;
        }
        auto request = connect_request(authority, 1LL << 7);
        request->app = "tunnel-app";
        request->verdict = policy->scan_request_headers(nullptr, flow.meta, request, flow.durations);
        request->reason = "default policy";
        flow.request = request;
        try {
            start(s);
        } catch (const std::exception&) {
        }
    }

    // Waits until `n` flows were recorded (or ten seconds passed) and returns them.
    std::vector<network::flow> flows(std::size_t n) {
        ostrany::test::wait_until([&] { return history->flows().size() >= n; });
        std::this_thread::sleep_for(50ms);
        return history->flows();
    }
};

// What the browser of a test saw.
struct seen {
    std::string connect_reply;
    boost::system::error_code handshake;
    std::string issuer;
    std::string subject;
    std::string reply;
};

// A browser whose proxy stops answering fails its test instead of hanging it.
void limit_reads(tcp::socket& socket) {
    timeval limit{10, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

std::string common_name(X509_NAME* name) {
    char text[256] = {};
    X509_NAME_get_text_by_NID(name, NID_commonName, text, sizeof text);
    return text;
}

template <typename Stream>
std::string read_to_end(Stream& stream) {
    std::string got;
    char buffer[4096];
    boost::system::error_code ec;
    for (;;) {
        const auto n = stream.read_some(asio::buffer(buffer), ec);
        got.append(buffer, n);
        if (ec) return got;
    }
}

// One answer: its head and as much body as its Content-Length gives (or all until the end).
template <typename Stream>
std::string read_reply(Stream& stream) {
    std::string got;
    char buffer[4096];
    boost::system::error_code ec;
    for (;;) {
        const auto blank = got.find("\r\n\r\n");
        if (blank != std::string::npos) {
            const auto at = got.find("\r\nContent-Length: ");
            if (at != std::string::npos && at < blank) {
                const auto length = std::stoul(got.substr(at + 18));
                if (got.size() >= blank + 4 + length) return got;
            }
        }
        const auto n = stream.read_some(asio::buffer(buffer), ec);
        got.append(buffer, n);
        if (ec) return got;
    }
}

// After the 200: TLS with the proxy as the origin (verified against the proxy CA for `host`), the
// requests, and everything until the end of the connection.
template <typename Lower>
void speak_tls(Lower& lower, const std::string& host, const std::vector<std::string>& requests, seen& out) {
    ssl::context context(ssl::context::tls_client);
    context.add_certificate_authority(asio::buffer(certs().proxy_ca.certificate));
    context.set_verify_mode(ssl::verify_peer);
    ssl::stream<Lower&> tls(lower, context);
    SSL_set_tlsext_host_name(tls.native_handle(), host.c_str());
    tls.set_verify_callback(ssl::host_name_verification(host));
    tls.handshake(ssl::stream_base::client, out.handshake);
    if (out.handshake) return;
    if (X509* cert = SSL_get1_peer_certificate(tls.native_handle())) {
        out.issuer = common_name(X509_get_issuer_name(cert));
        out.subject = common_name(X509_get_subject_name(cert));
        X509_free(cert);
    }
    for (const auto& r : requests) {
        asio::write(tls, asio::buffer(r));
        std::this_thread::sleep_for(50ms);
    }
    out.reply = read_reply(tls);
}

template <typename Lower>
std::string read_connect_reply(Lower& lower) {
    std::string head;
    asio::read_until(lower, asio::dynamic_buffer(head), "\r\n\r\n");
    return head;
}

seen browse(const tunnel_proxy& p, const std::string& host, const std::vector<std::string>& requests) {
    seen out;
    asio::io_context ios;
    tcp::socket socket(ios);
    socket.connect(p.endpoint());
    limit_reads(socket);
    if (!p.start)
        asio::write(socket, asio::buffer("CONNECT " + p.authority + " HTTP/1.1\r\nHost: " + p.authority + "\r\n\r\n"));
    if (!p.listener_context) {
        out.connect_reply = read_connect_reply(socket);
        speak_tls(socket, host, requests, out);
        return out;
    }
    ssl::context outer_context(ssl::context::tls_client);
    ssl::stream<tcp::socket&> outer(socket, outer_context);
    outer.handshake(ssl::stream_base::client);
    if (!p.start)
        asio::write(outer, asio::buffer("CONNECT " + p.authority + " HTTP/1.1\r\nHost: " + p.authority + "\r\n\r\n"));
    out.connect_reply = read_connect_reply(outer);
    speak_tls(outer, host, requests, out);
    return out;
}

std::string header(const std::string& reply, const std::string& name) {
    const auto at = reply.find("\r\n" + name + ": ");
    if (at == std::string::npos) return {};
    const auto start = at + name.size() + 4;
    return reply.substr(start, reply.find("\r\n", start) - start);
}

const std::string block_text =
    "The browser sent the proxy a complete request that must be blocked. The proxy replies with '403 Forbidden' "
    "HTTP response code. Connection between the browser and the proxy will now be terminated.";

void fail_with_403(const std::shared_ptr<network::session>& s) {
    network::steps::decrypt_and_fail_tunnel(s, 403, block_text);
}

TEST(FailedTunnel, BlockedConnectGetsTheForbiddenPageInsideTlsUnderACertificateForTheHost) {
    tunnel_proxy p("blocked.example:443", fail_with_403);
    // The head comes in two pieces: the page answers the whole of it.
    const auto got = browse(p, "blocked.example",
                            {"GET /page?x=1 HTTP/1.1\r\nHost: blocked", ".example\r\nUser-Agent: t\r\n\r\n"});
    EXPECT_THAT(got.connect_reply, StartsWith("HTTP/1.1 200 Connection Established\r\nX-Ostrany-Version: 4.9\r\n"));
    EXPECT_EQ(header(got.connect_reply, "X-Ostrany-PeekReason"), "to_fail");
    EXPECT_EQ(header(got.connect_reply, "X-Ostrany-RequestID"), "1");
    EXPECT_EQ(header(got.connect_reply, "Content-Length"), "");
    ASSERT_FALSE(got.handshake) << got.handshake.message();
    EXPECT_EQ(got.issuer, "Tunnel Test Proxy CA");
    EXPECT_EQ(got.subject, "blocked.example");
    EXPECT_THAT(got.reply, StartsWith("HTTP/1.1 403 Forbidden\r\n"));
    EXPECT_THAT(got.reply, HasSubstr("The browser sent the proxy a complete request that must be blocked."));
    EXPECT_THAT(got.reply, HasSubstr("host is on the block list"));

    const auto flows = p.flows(2);
    ASSERT_EQ(flows.size(), 2u);
    EXPECT_EQ(flows[0].id, 1u);
    ASSERT_TRUE(flows[0].response);
    EXPECT_EQ(flows[0].response->code, 200);
    EXPECT_EQ(flows[1].id, 2u);
    EXPECT_EQ(flows[1].style, br::proxy_style);  // the inner transaction keeps the CONNECT's style
    ASSERT_TRUE(flows[1].request);
    EXPECT_EQ(flows[1].request->url, "/page?x=1");
    EXPECT_EQ(flows[1].request->categories, 1LL << 7);
    EXPECT_EQ(flows[1].request->app, "tunnel-app");
    EXPECT_EQ(flows[1].request->policy, "blocking");
    EXPECT_EQ(flows[1].request->reason, "default policy");
    EXPECT_TRUE(flows[1].request->verdict.is_blocked());
    EXPECT_EQ(flows[1].request->verdict.param1, "blocked.example");
    ASSERT_TRUE(flows[1].response);
    EXPECT_EQ(flows[1].response->code, 403);
}

TEST(FailedTunnel, GarbageInsideTlsStillGetsThePageWithTheStoredCode) {
    tunnel_proxy p("gone.example:8443",
                   [](const auto& s) { network::steps::decrypt_and_fail_tunnel(s, 502, "no such origin"); });
    const auto got = browse(p, "gone.example", {"\x01\x02 not a request\r\n\r\n"});
    ASSERT_FALSE(got.handshake) << got.handshake.message();
    EXPECT_EQ(got.subject, "gone.example");  // the host without its port
    EXPECT_THAT(got.reply, StartsWith("HTTP/1.1 502 Bad Gateway\r\n"));
    EXPECT_THAT(got.reply, HasSubstr("no such origin"));
    const auto flows = p.flows(2);
    ASSERT_EQ(flows.size(), 2u);
    ASSERT_TRUE(flows[1].response);
    EXPECT_EQ(flows[1].response->code, 502);
}

TEST(PeekingTunnel, BrowserThatLeavesAfterTheAnswerEndsTheSessionWithTheConnectRecorded) {
    tunnel_proxy p("blocked.example:443", fail_with_403);
    {
        asio::io_context ios;
        tcp::socket socket(ios);
        socket.connect(p.endpoint());
        limit_reads(socket);
        const auto head = read_connect_reply(socket);
        EXPECT_THAT(head, StartsWith("HTTP/1.1 200 Connection Established\r\n"));
    }
    const auto flows = p.flows(1);
    ASSERT_EQ(flows.size(), 1u);
    ASSERT_TRUE(flows[0].response);
    EXPECT_EQ(flows[0].response->code, 200);
}

TEST(PeekingTunnel, PlainTextInsteadOfTlsEndsTheSessionWithoutAPage) {
    tunnel_proxy p("blocked.example:443", fail_with_403);
    asio::io_context ios;
    tcp::socket socket(ios);
    socket.connect(p.endpoint());
    limit_reads(socket);
    read_connect_reply(socket);
    asio::write(socket, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: blocked.example\r\n\r\n")));
    const auto rest = read_to_end(socket);
    EXPECT_THAT(rest, Not(HasSubstr("403 Forbidden")));
    const auto flows = p.flows(1);
    ASSERT_EQ(flows.size(), 1u);
    EXPECT_EQ(flows[0].response->code, 200);
}

TEST(PeekingTunnel, SilentBrowserAndStalledHandshakeAreClosedByTheTunnelLimit) {
    for (const std::string& first : {std::string(), std::string("\x16")}) {
        tunnel_proxy p("blocked.example:443", fail_with_403);
        p.limits.tunnel_browser_handshake = 300ms;
        asio::io_context ios;
        tcp::socket socket(ios);
        socket.connect(p.endpoint());
        limit_reads(socket);
        read_connect_reply(socket);
        // One byte of a TLS record lets the peek succeed; the handshake then waits for the rest.
        if (!first.empty()) asio::write(socket, asio::buffer(first));
        const auto started = std::chrono::steady_clock::now();
        read_to_end(socket);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << first.size();
        const auto flows = p.flows(1);
        ASSERT_EQ(flows.size(), 1u) << first.size();
    }
}

TEST(PeekingTunnel, BytesBehindTheConnectHeadGetTheBadRequestPage) {
    tunnel_proxy p("localhost:443", [](const std::shared_ptr<network::session>& s) {
        network::peek_info info;
        info.reason = network::peek_reason::to_fail;
        info.code = 403;
        info.extra = "early bytes";
        network::steps::peek_tunnel(s, info);
    });
    asio::io_context ios;
    tcp::socket socket(ios);
    socket.connect(p.endpoint());
    limit_reads(socket);
    const auto reply = read_to_end(socket);
    EXPECT_THAT(reply, StartsWith("HTTP/1.1 400 Bad Request\r\n"));
    EXPECT_THAT(reply, HasSubstr("additional data after connect request for decrypted tunnel was found in the client "
                                 "socket: early bytes"));
}

TEST(PeekingTunnel, UnknownReasonEndsTheConnectionWithoutReply) {
    tunnel_proxy p("localhost:443", [](const std::shared_ptr<network::session>& s) {
        network::steps::peek_tunnel(s, network::peek_info{});
    });
    asio::io_context ios;
    tcp::socket socket(ios);
    socket.connect(p.endpoint());
    limit_reads(socket);
    const auto head = read_connect_reply(socket);
    EXPECT_EQ(header(head, "X-Ostrany-PeekReason"), "to_none");
    asio::write(socket, asio::buffer(std::string("\x16\x03\x01")));
    EXPECT_EQ(read_to_end(socket), "");
}

// Connects the session to the origin as the origin connector does for an intercepted tunnel: to the
// CONNECT's own target ("localhost" and the port), the connection handed over with the peek.
tunnel_proxy::starter intercept_to(unsigned short port) {
    return [port](const std::shared_ptr<network::session>& s) {
        auto socket = std::make_shared<tcp::socket>(*s->services().strand);
        socket->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        network::peek_info info;
        info.reason = network::peek_reason::to_decrypt;
        info.origin = s->services().connector->make_secure(socket);
        network::steps::peek_tunnel(s, info);
    };
}

const std::string inner_get = "GET /inner HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";

void expect_intercepted(tunnel_proxy& p, const seen& got) {
    EXPECT_EQ(header(got.connect_reply, "X-Ostrany-PeekReason"), "to_decrypt");
    ASSERT_FALSE(got.handshake) << got.handshake.message();
    EXPECT_EQ(got.issuer, "Tunnel Test Proxy CA");  // the origin's certificate, issued again by the proxy CA
    EXPECT_EQ(got.subject, "localhost");
    const auto flows = p.flows(2);
    ASSERT_GE(flows.size(), 2u);
    EXPECT_EQ(flows[0].id, 1u);
    ASSERT_TRUE(flows[0].response);
    EXPECT_EQ(flows[0].response->code, 200);
    EXPECT_GT(flows[0].timings.handshake.end, flows[0].timings.handshake.start);
    EXPECT_EQ(flows[1].id, 2u);
    EXPECT_EQ(flows[1].style, br::origin_style);
    ASSERT_TRUE(flows[1].request);
    EXPECT_EQ(flows[1].request->url, "/inner");
}

TEST(DecryptedTunnel, TrustedOriginIsInterceptedAndItsRequestsReadInOriginStyle) {
    tls_origin origin(certs().origin);
    tunnel_proxy p("localhost:" + std::to_string(origin.port()), intercept_to(origin.port()));
    const auto got = browse(p, "localhost", {inner_get});
    expect_intercepted(p, got);
}

TEST(DecryptedTunnel, TlsInsideTlsOnTheTlsListenerNeedsNoPeek) {
    tls_origin origin(certs().origin);
    tunnel_proxy p("localhost:" + std::to_string(origin.port()), intercept_to(origin.port()), true);
    const auto got = browse(p, "localhost", {inner_get});
    expect_intercepted(p, got);
}

TEST(DecryptedTunnel, InnerRequestIsAnsweredByTheOrigin) {
    tls_origin origin(certs().origin);
    tunnel_proxy p("localhost:" + std::to_string(origin.port()), intercept_to(origin.port()));
    const auto got = browse(p, "localhost", {inner_get});
    ASSERT_FALSE(got.handshake) << got.handshake.message();
    EXPECT_THAT(got.reply, StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(got.reply, testing::EndsWith("hello"));
}

// Nagle's wait for the previous record's acknowledgement would hold the second TLS record of every
// answer larger than one read until the browser's delayed acknowledgement, tens of milliseconds.
TEST(DecryptedTunnel, AnswersToTheBrowserLeaveWithoutWaitingForAcknowledgements) {
    for (const bool tls_listener : {false, true}) {
        SCOPED_TRACE(tls_listener ? "TLS listener" : "plain listener");
        tls_origin origin(certs().origin);
        tunnel_proxy p("localhost:" + std::to_string(origin.port()), intercept_to(origin.port()), tls_listener);
        asio::io_context ios;
        tcp::socket socket(ios);
        socket.connect(p.endpoint());
        limit_reads(socket);
        const auto check = [&p](auto& lower) {
            read_connect_reply(lower);
            ssl::context context(ssl::context::tls_client);
            context.add_certificate_authority(asio::buffer(certs().proxy_ca.certificate));
            ssl::stream<decltype(lower)> tls(lower, context);
            SSL_set_tlsext_host_name(tls.native_handle(), "localhost");
            tls.handshake(ssl::stream_base::client);
            // Keep-alive: the session and its browser socket stay while the option is read.
            asio::write(tls, asio::buffer(std::string("GET /inner HTTP/1.1\r\nHost: localhost\r\n\r\n")));
            EXPECT_THAT(read_reply(tls), testing::EndsWith("hello"));
            int on = 0;
            socklen_t size = sizeof on;
            ASSERT_EQ(::getsockopt(p.browser_fd.load(), IPPROTO_TCP, TCP_NODELAY, &on, &size), 0);
            EXPECT_NE(on, 0);
        };
        if (!tls_listener) {
            check(socket);
            continue;
        }
        ssl::context outer_context(ssl::context::tls_client);
        ssl::stream<tcp::socket&> outer(socket, outer_context);
        outer.handshake(ssl::stream_base::client);
        check(outer);
    }
}

TEST(DecryptedTunnel, UntrustedOriginGetsTheBadGatewayPageNamingTheVerificationErrors) {
    tls_origin origin(certs().untrusted_origin);
    tunnel_proxy p("localhost:" + std::to_string(origin.port()), intercept_to(origin.port()));
    const auto got = browse(p, "localhost", {inner_get});
    EXPECT_EQ(header(got.connect_reply, "X-Ostrany-PeekReason"), "to_decrypt");
    ASSERT_FALSE(got.handshake) << got.handshake.message();
    EXPECT_EQ(got.issuer, "Tunnel Test Proxy CA");
    EXPECT_EQ(got.subject, "localhost");
    EXPECT_THAT(got.reply, StartsWith("HTTP/1.1 502 Bad Gateway\r\n"));
    EXPECT_THAT(got.reply, HasSubstr("Proxy was not able to establish the secure connection to the origin server. "
                                     "Error code: "));
    EXPECT_THAT(got.reply, HasSubstr(". Origin errors: failed certificate validation for "));
    EXPECT_THAT(got.reply, HasSubstr("Connection to the origin server and to the client will now be terminated."));
    const auto flows = p.flows(2);
    ASSERT_EQ(flows.size(), 2u);
    EXPECT_EQ(flows[0].response->code, 200);
    EXPECT_EQ(flows[1].response->code, 502);
}

TEST(DecryptedTunnel, OriginThatNeverCompletesTlsIsGivenUpWithinItsLimit) {
    tls_origin origin(certs().origin, true);
    tunnel_proxy p("localhost:" + std::to_string(origin.port()), intercept_to(origin.port()));
    p.limits.origin_handshake = 300ms;
    const auto started = std::chrono::steady_clock::now();
    const auto got = browse(p, "localhost", {inner_get});
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    ASSERT_FALSE(got.handshake) << got.handshake.message();
    EXPECT_THAT(got.reply, StartsWith("HTTP/1.1 502 Bad Gateway\r\n"));
    EXPECT_THAT(got.reply, HasSubstr("error message: Connection timed out."));
}

// ---- the whole road of a CONNECT ----

// The first answer of a plain CONNECT that is not intercepted.
std::string plain_answer(const tunnel_proxy& p) {
    asio::io_context ios;
    tcp::socket socket(ios);
    socket.connect(p.endpoint());
    limit_reads(socket);
    asio::write(socket, asio::buffer("CONNECT " + p.authority + " HTTP/1.1\r\nHost: " + p.authority + "\r\n\r\n"));
    return read_reply(socket);
}

TEST(InterceptedConnect, BlockedTargetIsAnsweredInsideTlsAndOtherBlocksPlainly) {
    tunnel_proxy p("blocked.example:443", nullptr);
    p.services.settings.decryption.mode = 1;
    p.services.settings.decryption.targets = {"blocked.example"};
    const auto got = browse(p, "blocked.example", {"GET / HTTP/1.1\r\nHost: blocked.example\r\n\r\n"});
    EXPECT_EQ(header(got.connect_reply, "X-Ostrany-PeekReason"), "to_fail");
    ASSERT_FALSE(got.handshake) << got.handshake.message();
    EXPECT_EQ(got.subject, "blocked.example");
    EXPECT_THAT(got.reply, StartsWith("HTTP/1.1 403 Forbidden\r\n"));

    p.services.settings.decryption.targets = {"other.example"};
    EXPECT_THAT(plain_answer(p), StartsWith("HTTP/1.1 403 Forbidden\r\n"));
}

TEST(InterceptedConnect, EverythingModeInterceptsAndPostponesTheBlockToTheInnerRequests) {
    tls_origin origin(certs().origin);
    const auto authority = "localhost:" + std::to_string(origin.port());
    tunnel_proxy p(authority, nullptr, false, {"localhost"});
    p.services.settings.decryption.mode = 2;
    const auto got = browse(p, "localhost", {inner_get});
    EXPECT_EQ(header(got.connect_reply, "X-Ostrany-PeekReason"), "to_decrypt");
    ASSERT_FALSE(got.handshake) << got.handshake.message();
    EXPECT_EQ(got.issuer, "Tunnel Test Proxy CA");
    EXPECT_THAT(got.reply, StartsWith("HTTP/1.1 403 Forbidden\r\n"));  // the inner request, blocked on its own
    const auto flows = p.flows(2);
    ASSERT_EQ(flows.size(), 2u);
    EXPECT_EQ(flows[0].response->code, 200);
    EXPECT_EQ(flows[1].style, br::origin_style);
    EXPECT_EQ(flows[1].response->code, 403);

    // Kept out of interception, the block is not postponed: a plain page.
    p.policy->skip_decrypt_ = true;
    EXPECT_THAT(plain_answer(p), StartsWith("HTTP/1.1 403 Forbidden\r\n"));
    p.policy->skip_decrypt_ = false;
    p.policy->excludes_ = 0x1;
    EXPECT_THAT(plain_answer(p), StartsWith("HTTP/1.1 403 Forbidden\r\n"));
    // An excluded always-decrypt target still gets its page inside TLS.
    p.services.settings.decryption.targets = {"localhost"};
    const auto excluded = browse(p, "localhost", {inner_get});
    EXPECT_EQ(header(excluded.connect_reply, "X-Ostrany-PeekReason"), "to_fail");
    EXPECT_THAT(excluded.reply, StartsWith("HTTP/1.1 403 Forbidden\r\n"));
}

TEST(FailedTunnel, ListenerWithoutAnAuthorityIsRefused) {
    temp_folder folder;
    auto ios = std::make_shared<asio::io_context>();
    auto strand = std::make_shared<network::strand_type>(asio::make_strand(*ios));
    auto s = std::make_shared<network::session>(ios, strand, ostrany::test::session_services(folder.path));
    try {
        network::failed_tunnel{s, s->services(), s->browser(), s->origin(), s->tx()};
        ADD_FAILURE() << "a failed tunnel without an authority";
    } catch (const network::proxy_error& e) {
        EXPECT_THAT(e.what(), HasSubstr("ca is null"));
    }
}

// ---- the tunnel contexts shared between tunnels ----

TEST(TunnelContexts, SameCertificateSharesOneContextAnotherGetsItsOwnAndTheLeastRecentlyUsedGoesAtTheCap) {
    const auto ca = crypto::ca_factory::construct({}, certs().proxy_ca.both(), certs().proxy_ca.both());
    const auto a = ca->fake("a.example");
    const auto b = ca->fake("b.example");
    const auto c = ca->fake("c.example");
    network::tunnel_contexts contexts(2);

    const auto for_a = contexts.get(a.key, a.cert);
    ASSERT_TRUE(for_a);
    EXPECT_EQ(contexts.get(a.key, a.cert), for_a);
    const auto for_b = contexts.get(b.key, b.cert);
    EXPECT_NE(for_b, for_a);
    EXPECT_EQ(contexts.size(), 2u);

    EXPECT_EQ(contexts.get(a.key, a.cert), for_a);  // a is now the most recently used
    const auto for_c = contexts.get(c.key, c.cert);
    EXPECT_EQ(contexts.size(), 2u);
    EXPECT_EQ(contexts.get(a.key, a.cert), for_a);
    EXPECT_EQ(contexts.get(c.key, c.cert), for_c);
    EXPECT_NE(contexts.get(b.key, b.cert), for_b);  // b went at the cap and was built again

    // Sessions on several I/O threads asking at once get the one context.
    network::tunnel_contexts shared;
    std::vector<std::shared_ptr<ssl::context>> got(8);
    std::vector<std::thread> threads;
    for (auto& g : got) threads.emplace_back([&] { g = shared.get(a.key, a.cert); });
    for (auto& t : threads) t.join();
    for (const auto& g : got) EXPECT_EQ(g, got.front());
    EXPECT_EQ(shared.size(), 1u);
}

TEST(TunnelContexts, FindOnlyLooksUpAndCountsAsAUse) {
    const auto ca = crypto::ca_factory::construct({}, certs().proxy_ca.both(), certs().proxy_ca.both());
    const auto a = ca->fake("a.example");
    const auto b = ca->fake("b.example");
    const auto c = ca->fake("c.example");
    network::tunnel_contexts contexts(2);
    EXPECT_FALSE(contexts.find(a.key, a.cert));
    EXPECT_EQ(contexts.size(), 0u);
    const auto for_a = contexts.get(a.key, a.cert);
    ASSERT_TRUE(contexts.get(b.key, b.cert));
    EXPECT_EQ(contexts.find(a.key, a.cert), for_a);  // a is now the most recently used
    contexts.get(c.key, c.cert);
    EXPECT_EQ(contexts.find(a.key, a.cert), for_a);
    EXPECT_FALSE(contexts.find(b.key, b.cert));
    EXPECT_EQ(contexts.size(), 2u);
}

// One in-memory handshake of a fresh client against `server`, offering `offer` for resumption: the
// client's session afterwards, and whether the server resumed the offered one.
std::pair<std::shared_ptr<SSL_SESSION>, bool> memory_handshake(SSL_CTX* server, SSL_CTX* client,
                                                               SSL_SESSION* offer) {
    const std::unique_ptr<SSL, decltype(&SSL_free)> s(SSL_new(server), &SSL_free);
    const std::unique_ptr<SSL, decltype(&SSL_free)> c(SSL_new(client), &SSL_free);
    BIO* sbio = nullptr;
    BIO* cbio = nullptr;
    BIO_new_bio_pair(&sbio, 0, &cbio, 0);
    SSL_set_bio(s.get(), sbio, sbio);
    SSL_set_bio(c.get(), cbio, cbio);
    SSL_set_accept_state(s.get());
    SSL_set_connect_state(c.get());
    if (offer) SSL_set_session(c.get(), offer);
    bool server_done = false;
    bool client_done = false;
    for (int round = 0; round < 20 && !(server_done && client_done); ++round) {
        if (!client_done) client_done = SSL_do_handshake(c.get()) == 1;
        if (!server_done) server_done = SSL_do_handshake(s.get()) == 1;
    }
    EXPECT_TRUE(server_done && client_done);
    // Let the client take the server's session tickets.
    char byte = 0;
    for (int round = 0; round < 4; ++round) {
        SSL_read(c.get(), &byte, 1);
        SSL_read(s.get(), &byte, 1);
    }
    const bool reused = SSL_session_reused(c.get()) == 1;
    std::shared_ptr<SSL_SESSION> session(SSL_get1_session(c.get()), &SSL_SESSION_free);
    // A connection that ends without closing TLS would spoil its session.
    SSL_shutdown(c.get());
    SSL_shutdown(s.get());
    return {std::move(session), reused};
}

TEST(TunnelContexts, BrowserCannotResumeTheSessionOfAnEarlierTunnelUnderTheSameCertificate) {
    const auto ca = crypto::ca_factory::construct({}, certs().proxy_ca.both(), certs().proxy_ca.both());
    const auto site = ca->fake("resume.example");
    network::tunnel_contexts contexts;
    // A plain context under the same certificate does resume: the check below can see a resumption.
    ssl::context plain(ssl::context::tls_server);
    plain.use_private_key(asio::buffer(site.key), ssl::context::pem);
    plain.use_certificate_chain(asio::buffer(site.cert));
    for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        SCOPED_TRACE(version);
        ssl::context client(ssl::context::tls_client);
        SSL_CTX_set_min_proto_version(client.native_handle(), version);
        SSL_CTX_set_max_proto_version(client.native_handle(), version);
        client.set_verify_mode(ssl::verify_none);

        const auto control = memory_handshake(plain.native_handle(), client.native_handle(), nullptr);
        ASSERT_TRUE(control.first);
        EXPECT_TRUE(memory_handshake(plain.native_handle(), client.native_handle(), control.first.get()).second);

        const auto tunnel = contexts.get(site.key, site.cert)->native_handle();
        const auto first = memory_handshake(tunnel, client.native_handle(), nullptr);
        ASSERT_TRUE(first.first);
        EXPECT_FALSE(memory_handshake(tunnel, client.native_handle(), first.first.get()).second);
    }
}

}  // namespace
