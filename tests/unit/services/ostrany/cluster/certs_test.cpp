// The authority loader, the trust pool and the minted certificates, seen through openssl: a TLS
// listener takes its certificates from the generator and openssl s_client shakes hands with it.
#include "services/ostrany/cluster/common/certs.hpp"

#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>

#include <atomic>
#include <ctime>
#include <latch>
#include <thread>

#include "cluster_fixture.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using cluster_test::files;
using cluster_test::run;
namespace common = cluster::common;

struct loader_case {
    const char* name;
    std::string text;
    const char* root_error;  // empty: accepted as authority; "*": any text
    std::size_t pool_size;   // 0: the pool is refused
};

TEST(RootCa, AuthorityFileVariants) {
    const auto& f = files();
    const std::string garbage_key = "-----BEGIN PRIVATE KEY-----\nZ2FyYmFnZSBrZXkgYnl0ZXM=\n-----END PRIVATE KEY-----\n";
    const loader_case cases[] = {
        {"PKCS #1 key", f.read(f.rsa_pkcs1) + f.read(f.ca_pkcs1), "", 1},
        {"PKCS #8 key", f.myca(), "", 1},
        {"further blocks ignored", f.myca() + "text between\n" + f.read(f.ca_pkcs1), "", 2},
        {"SEC 1 EC key", f.read(f.ec_sec1) + f.read(f.ca_ec), "the RootCA private key is not an RSA key", 1},
        {"PKCS #8 EC key", f.read(f.ec_pkcs8) + f.read(f.ca_ec), "the RootCA private key is not an RSA key", 1},
        {"PKCS #8 Ed25519 key", f.read(f.ed25519) + f.read(f.ca_ec), "found unknown private key type in PKCS#8 wrapping", 1},
        {"certificate first", f.read(f.ca_pkcs8) + f.read(f.rsa_pkcs8), "failed to parse private key", 1},
        {"garbage key", garbage_key + f.read(f.ca_pkcs8), "failed to parse private key", 1},
        {"one block", f.read(f.rsa_pkcs8), "failed to find the RootCA certificate after its key in ", 0},
        {"no certificate", f.read(f.rsa_pkcs8) + f.read(f.rsa_pkcs1), "failed to parse the RootCA certificate", 0},
        {"no PEM at all", "just text\n", "failed to find any PEM data in the RootCA file ", 0},
    };
    services_test::temp_tree tmp;
    for (const auto& c : cases) {
        const std::string path = tmp.write("myca.pem", c.text);
        std::shared_ptr<const common::RootCa> ca;
        const auto e = common::NewRootCa(path, ca);
        if (std::string(c.root_error).empty()) {
            EXPECT_FALSE(e) << c.name << ": " << e.text();
            EXPECT_TRUE(ca && ca->Certificate && ca->PrivateKey) << c.name;
        } else {
            ASSERT_TRUE(e) << c.name;
            EXPECT_EQ(e.text().rfind(c.root_error, 0), 0u) << c.name << ": " << e.text();
        }
        common::CaPool pool;
        const auto pe = common::CreateCaPool(path, pool);
        if (c.pool_size) {
            EXPECT_FALSE(pe) << c.name << ": " << pe.text();
            EXPECT_EQ(pool.size(), c.pool_size) << c.name;
        } else {
            ASSERT_TRUE(pe) << c.name;
            EXPECT_EQ(pe.text(), "Cannot append trusted Root CA from " + path + " to the pool");
        }
    }
    std::shared_ptr<const common::RootCa> ca;
    const auto e = common::NewRootCa(tmp.path("missing.pem"), ca);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(), "open " + tmp.path("missing.pem") + ": no such file or directory");
    common::CaPool pool;
    EXPECT_EQ(common::CreateCaPool(tmp.path("missing.pem"), pool).text(), e.text());
}

// A TLS listener on 127.0.0.2 whose certificates come from the generator.
class listener {
public:
    explicit listener(common::ServerCertificate& generator)
        : ctx_(asio::ssl::context::tls_server), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.2"), 0)) {
        generator.install(ctx_.native_handle());
        thread_ = std::thread([this] { serve(); });
    }
    ~listener() {
        stopping_ = true;
        boost::system::error_code ec;
        // Wakes the blocked accept with one last connection.
        tcp::socket poke(io_);
        poke.connect(acceptor_.local_endpoint(), ec);
        thread_.join();
    }
    std::string address() const { return "127.0.0.2:" + std::to_string(acceptor_.local_endpoint().port()); }

private:
    void serve() {
        while (!stopping_) {
            boost::system::error_code ec;
            asio::ssl::stream<tcp::socket> stream(io_, ctx_);
            acceptor_.accept(stream.next_layer(), ec);
            if (ec || stopping_) return;
            const auto local = stream.next_layer().local_endpoint(ec);
            common::ServerCertificate::set_local_address(stream.native_handle(), common::address_text(local.data()));
            stream.handshake(asio::ssl::stream_base::server, ec);
            if (!ec) stream.shutdown(ec);
        }
    }
    asio::io_context io_;
    asio::ssl::context ctx_;
    tcp::acceptor acceptor_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

class ServerCertificateTest : public ::testing::Test {
protected:
    void SetUp() override {
        myca_ = tmp_.write("myca.pem", files().myca());
        ASSERT_FALSE(common::NewRootCa(myca_, ca_));
    }
    // The certificates the listener sent to s_client.
    std::vector<std::string> handshake(const std::vector<std::string>& extra) {
        std::vector<std::string> argv{"openssl", "s_client", "-connect", server_->address(), "-showcerts"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        int code = 0;
        const auto out = run(argv, &code);
        EXPECT_EQ(code, 0) << out;
        return cluster_test::certificate_blocks(out);
    }
    std::string text_of(const std::string& pem) {
        const auto path = tmp_.write("leaf.pem", pem);
        return run({"openssl", "x509", "-in", path, "-noout", "-text"});
    }

    services_test::temp_tree tmp_;
    std::string myca_;
    std::shared_ptr<const common::RootCa> ca_;
    std::unique_ptr<common::ServerCertificate> generator_;
    std::unique_ptr<listener> server_;

    void start() {
        generator_ = std::make_unique<common::ServerCertificate>(ca_);
        server_ = std::make_unique<listener>(*generator_);
    }
    void TearDown() override { server_.reset(); }
};

TEST_F(ServerCertificateTest, ServerNameGivesTheNamesOfTheCertificate) {
    start();
    const auto chain = handshake({"-servername", "a.test,127.0.0.2"});
    ASSERT_EQ(chain.size(), 1u);  // the leaf alone
    const auto text = text_of(chain[0]);
    EXPECT_NE(text.find("DNS:a.test, IP Address:127.0.0.2"), std::string::npos) << text;
    EXPECT_NE(text.find("TLS Web Server Authentication"), std::string::npos);
    EXPECT_EQ(text.find("TLS Web Client Authentication"), std::string::npos);
    EXPECT_NE(text.find("CA:FALSE"), std::string::npos);
    EXPECT_NE(text.find("Digital Signature, Key Encipherment"), std::string::npos);
    EXPECT_NE(text.find("Signature Algorithm: sha256WithRSAEncryption"), std::string::npos);
    EXPECT_NE(text.find("Public-Key: (2048 bit)"), std::string::npos);
    const auto verified = run({"openssl", "verify", "-purpose", "sslserver", "-CAfile", myca_, tmp_.path("leaf.pem")});
    EXPECT_EQ(verified, tmp_.path("leaf.pem") + ": OK\n");

    X509* leaf = cluster_test::parse_pem(chain[0]);
    ASSERT_TRUE(leaf);
    char cn[256] = {0};
    X509_NAME_get_text_by_NID(X509_get_subject_name(leaf), NID_commonName, cn, sizeof cn);
    EXPECT_STREQ(cn, "a.test,127.0.0.2");
    // Country, organisation, unit, locality and province come from the authority.
    char org[64] = {0}, unit[64] = {0}, town[64] = {0}, state[64] = {0}, country[8] = {0};
    X509_NAME_get_text_by_NID(X509_get_subject_name(leaf), NID_organizationName, org, sizeof org);
    X509_NAME_get_text_by_NID(X509_get_subject_name(leaf), NID_organizationalUnitName, unit, sizeof unit);
    X509_NAME_get_text_by_NID(X509_get_subject_name(leaf), NID_localityName, town, sizeof town);
    X509_NAME_get_text_by_NID(X509_get_subject_name(leaf), NID_stateOrProvinceName, state, sizeof state);
    X509_NAME_get_text_by_NID(X509_get_subject_name(leaf), NID_countryName, country, sizeof country);
    EXPECT_STREQ(org, "Test Org");
    EXPECT_STREQ(unit, "Cluster");
    EXPECT_STREQ(town, "Kreuzberg");
    EXPECT_STREQ(state, "Berlin");
    EXPECT_STREQ(country, "DE");
    EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(leaf), X509_get_subject_name(ca_->Certificate.get())), 0);
    // 360 days from one hour ago.
    int days = 0, seconds = 0;
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(leaf), X509_get0_notAfter(leaf)), 1);
    EXPECT_EQ(days, 360);
    EXPECT_EQ(seconds, 0);
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(leaf), nullptr), 1);
    EXPECT_EQ(days, 0);
    EXPECT_NEAR(seconds, 3600, 120);
    const BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(leaf), nullptr);
    EXPECT_FALSE(BN_is_zero(serial));
    EXPECT_LE(BN_num_bits(serial), 128);
    BN_free(const_cast<BIGNUM*>(serial));
    X509_free(leaf);
}

TEST_F(ServerCertificateTest, WithoutServerNameTheLocalAddressIsNamedAndEveryHandshakeHasItsOwnKey) {
    start();
    const auto first = handshake({"-noservername"});
    const auto second = handshake({"-noservername"});
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    const auto text = text_of(first[0]);
    EXPECT_NE(text.find("X509v3 Subject Alternative Name: \n                IP Address:127.0.0.2\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("CN = 127.0.0.2"), std::string::npos);
    X509* a = cluster_test::parse_pem(first[0]);
    X509* b = cluster_test::parse_pem(second[0]);
    ASSERT_TRUE(a && b);
    EXPECT_NE(EVP_PKEY_eq(X509_get0_pubkey(a), X509_get0_pubkey(b)), 1);
    EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(a), X509_get0_serialNumber(b)), 0);
    X509_free(a);
    X509_free(b);
}

TEST_F(ServerCertificateTest, OneNameGivesOneAlternativeNameAndV4MappedAddressesAreUnmapped) {
    common::ServerCertificate generator(ca_);
    common::Minted m;
    ASSERT_FALSE(generator.GenerateCertificate("only.test", "", m));
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(m.Certificate.get(), NID_subject_alt_name, nullptr, nullptr));
    ASSERT_TRUE(names);
    EXPECT_EQ(sk_GENERAL_NAME_num(names), 1);
    GENERAL_NAMES_free(names);

    sockaddr_in6 mapped{};
    mapped.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "::ffff:127.0.0.2", &mapped.sin6_addr);
    EXPECT_EQ(common::address_text(reinterpret_cast<sockaddr*>(&mapped)), "127.0.0.2");
    inet_pton(AF_INET6, "::1", &mapped.sin6_addr);
    EXPECT_EQ(common::address_text(reinterpret_cast<sockaddr*>(&mapped)), "::1");
    ASSERT_FALSE(generator.GenerateCertificate("", "::1", m));
    const auto text = text_of(m.certificate_pem());
    EXPECT_NE(text.find("IP Address:0:0:0:0:0:0:0:1"), std::string::npos) << text;
}

TEST_F(ServerCertificateTest, HandshakesBeyondTheWaitingBoundAreRefusedAtOnce) {
    common::ServerCertificate generator(ca_);
    constexpr int n = 64;
    std::latch go(n);
    std::atomic<int> refused{0}, minted{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
        threads.emplace_back([&] {
            go.arrive_and_wait();
            common::Minted m;
            const auto e = generator.GenerateCertificate("x.test", "", m);
            if (!e) ++minted;
            else if (e.text() == "too many handshakes are waiting for a certificate") ++refused;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_GT(refused.load(), 0);
    EXPECT_GE(minted.load(), common::ServerCertificate::max_waiting);
    EXPECT_EQ(refused + minted, n);
    // The generator serves again once the crowd is gone.
    common::Minted m;
    EXPECT_FALSE(generator.GenerateCertificate("x.test", "", m));
}

TEST_F(ServerCertificateTest, ClientCertificateNamesThisMachineForClientAuthentication) {
    common::ClientCertificate generator(ca_);
    common::Minted m;
    ASSERT_FALSE(generator.GenerateCert(m));
    const auto path = tmp_.write("client.pem", m.certificate_pem());
    EXPECT_EQ(run({"openssl", "verify", "-purpose", "sslclient", "-CAfile", myca_, path}), path + ": OK\n");
    const auto text = text_of(m.certificate_pem());
    EXPECT_NE(text.find("TLS Web Client Authentication"), std::string::npos);
    EXPECT_EQ(text.find("Subject Alternative Name"), std::string::npos);
    char cn[256] = {0};
    X509_NAME_get_text_by_NID(X509_get_subject_name(m.Certificate.get()), NID_commonName, cn, sizeof cn);
    EXPECT_EQ(std::string(cn), common::OurHostname());
    // The key in PEM belongs to the certificate.
    const auto key_path = tmp_.write("client.key", m.key_pem());
    const auto a = run({"openssl", "x509", "-in", path, "-noout", "-pubkey"});
    const auto b = run({"openssl", "pkey", "-in", key_path, "-pubout"});
    EXPECT_EQ(a, b);
}

}  // namespace
