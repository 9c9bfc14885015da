// Origin certificate verification against real `openssl s_server` origins on loopback.
#include <gtest/gtest.h>

#include <openssl/x509.h>

#include "fixture.hpp"
#include "libs/network_origin/connector1.hpp"
#include "libs/network_origin/secure_conn.hpp"
#include "libs/network_origin/verification.hpp"

using namespace origin_test;
namespace origin = network::origin;

namespace {

const std::string untrusted_root_text =
    "CERT_TRUST_IS_UNTRUSTED_ROOT - the certificate or certificate chain is based on an untrusted root";
const std::string time_text =
    "CERT_TRUST_IS_NOT_TIME_VALID - this certificate or one of the certificates in the certificate chain is not time - valid";
const std::string partial_text = "CERT_TRUST_IS_PARTIAL_CHAIN - The certificate chain is not complete";

struct failing_case {
    const char* what;
    const certificate* leaf;
    std::vector<const certificate*> chain;
    std::string name;
    std::string winstore;  // the one reason of mode "winstore"
    std::string certmgr;   // the one reason of mode "certmgr"
};

std::vector<failing_case> failing_cases() {
    const material& m = get();
    return {
        {"wrong host name", &m.wrong_name, {&m.intermediate}, "origin.test",
         "certificate host name verification failed for /CN=other.test, expected server name 'origin.test'",
         "other.test, verify_policy: policy is invalid, status: hostname mismatch"},
        {"untrusted root", &m.stranger_leaf, {&m.stranger_root}, "origin.test",
         "failed certificate validation for /CN=Stranger Root, error code: 19, error value: self-signed certificate in certificate chain",
         "origin.test, " + untrusted_root_text},
        {"expired", &m.expired, {&m.intermediate}, "origin.test",
         "failed certificate validation for /CN=origin.test, error code: 10, error value: certificate has expired",
         "origin.test, " + time_text},
        {"self-signed", &m.self_signed, {}, "origin.test",
         "failed certificate validation for /CN=origin.test, error code: 18, error value: self-signed certificate",
         "origin.test, " + untrusted_root_text},
        {"missing intermediate", &m.valid, {}, "origin.test",
         "failed certificate validation for /CN=origin.test, error code: 20, error value: unable to get local issuer certificate",
         "origin.test, " + partial_text},
        {"address origin without that address", &m.valid, {&m.intermediate}, "127.0.0.1",
         "certificate host name verification failed for /CN=origin.test, expected server name '127.0.0.1'",
         "origin.test, verify_policy: policy is invalid, status: IP address mismatch"},
        {"address origin, certificate with another address", &m.ip_leaf, {&m.intermediate}, "127.0.0.2",
         "certificate host name verification failed for /CN=loopback origin, expected server name '127.0.0.2'",
         "loopback origin, verify_policy: policy is invalid, status: IP address mismatch"},
        {"address origin, the address only as a DNS name", &m.ip_as_name, {&m.intermediate}, "127.0.0.1",
         "certificate host name verification failed for /CN=name entry origin, expected server name '127.0.0.1'",
         "name entry origin, verify_policy: policy is invalid, status: IP address mismatch"},
        {"partial wildcard", &m.partial_wildcard, {&m.intermediate}, "www.origin.test",
         "certificate host name verification failed for /CN=partial wildcard origin, expected server name 'www.origin.test'",
         "partial wildcard origin, verify_policy: policy is invalid, status: hostname mismatch"},
    };
}

void expect_refusals(std::int32_t mode) {
    auto connector = connector_for(mode);
    for (const auto& c : failing_cases()) {
        SCOPED_TRACE(c.what);
        origin_server server(get().dir, *c.leaf, c.chain);
        boost::asio::io_context io;
        const auto r = handshake(io, *connector, server.port(), c.name);
        EXPECT_TRUE(r.error) << "the handshake should fail";
        const std::string& expected = mode == origin::verify_mode_winstore ? c.winstore : c.certmgr;
        EXPECT_EQ(r.reasons, std::vector<std::string>{expected});
        // The connection has completed its handshake: reads are refused by the origin, not by state.
        EXPECT_EQ(static_cast<origin::secure_conn*>(r.conn.get())->state(), origin::secure_conn::handshake_completed);
    }
}

}  // namespace

class modes : public ::testing::TestWithParam<std::int32_t> {};

TEST_P(modes, chain_to_the_system_root_passes_with_the_requested_server_name) {
    const material& m = get();
    // The origin answers only a client whose server name is origin.test; others get a fatal alert.
    const auto cert2 = m.dir.write("sni.crt", m.valid.cert_pem());
    const auto key2 = m.dir.write("sni.key", m.valid.key_pem());
    const auto cas = m.dir.write("sni.cas", m.intermediate.cert_pem() + m.root.cert_pem());
    origin_server server(m.dir, m.wrong_name, {},
                         {"-servername", "origin.test", "-cert2", cert2.string(), "-key2", key2.string(),
                          "-servername_fatal", "-CAfile", cas.string()});
    auto connector = connector_for(GetParam());
    boost::asio::io_context io;
    auto r = handshake(io, *connector, server.port(), "origin.test");
    ASSERT_FALSE(r.error) << r.error.message() << " " << ::testing::PrintToString(r.reasons);
    EXPECT_TRUE(r.reasons.empty());
    auto peer = r.conn->peer_certificate();
    ASSERT_TRUE(peer);
    EXPECT_EQ(X509_cmp(peer.get(), m.valid.cert.get()), 0);
    const std::string answer = fetch(io, *r.conn);
    EXPECT_NE(answer.find("HTTP/1.0 200 ok"), std::string::npos) << answer;
    const auto [read, written] = r.conn->counters();
    EXPECT_EQ(read, answer.size());
    EXPECT_EQ(written, std::string("GET / HTTP/1.0\r\n\r\n").size());
}

TEST_P(modes, address_and_wildcard_names_in_the_certificate_pass) {
    const material& m = get();
    const std::vector<std::pair<const certificate*, std::string>> cases = {
        {&m.ip_leaf, "127.0.0.1"},
        {&m.wildcard, "www.origin.test"},
    };
    auto connector = connector_for(GetParam());
    for (const auto& [leaf, name] : cases) {
        SCOPED_TRACE(name);
        origin_server server(m.dir, *leaf, {&m.intermediate});
        boost::asio::io_context io;
        auto r = handshake(io, *connector, server.port(), name);
        EXPECT_FALSE(r.error) << r.error.message();
        EXPECT_TRUE(r.reasons.empty());
    }
}

TEST_P(modes, each_refused_certificate_says_why) { expect_refusals(GetParam()); }

INSTANTIATE_TEST_SUITE_P(verification, modes,
                         ::testing::Values(origin::verify_mode_winstore, origin::verify_mode_certmgr),
                         [](const auto& info) {
                             return std::string(info.param == origin::verify_mode_winstore ? "winstore" : "certmgr");
                         });
