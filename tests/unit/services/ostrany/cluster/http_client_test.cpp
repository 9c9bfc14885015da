// The node's request sender in the four modes: against openssl s_server in the HTTPS modes (with a
// certificate our generator minted, a foreign one and one for another host) and against Python's
// HTTP server in mode 0.
#include "services/ostrany/cluster/client/http_client.hpp"

#include <gtest/gtest.h>

#include "cluster_fixture.hpp"

namespace {

using cluster_test::background;
using cluster_test::files;
using cluster_test::free_port;
using cluster_test::run;
namespace common = cluster::common;
namespace http = utility::http;

// libcurl honours the proxy variables: the loopback peers are always asked directly.
const services_test::scoped_env direct("no_proxy", std::string("127.0.0.1,::1,localhost"));

class HttpClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        myca_ = tmp_.write("data/etc/myca.pem", files().myca());
        std::shared_ptr<const common::RootCa> ca;
        ASSERT_FALSE(common::NewRootCa(myca_, ca));
        common::ServerCertificate generator(ca);
        mint(generator, "127.0.0.1", "ours");
        mint(generator, "other.test", "other");
        run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-addext",
             "subjectAltName=IP:127.0.0.1", "-days", "2", "-keyout", tmp_.path("foreign.key"), "-out",
             tmp_.path("foreign.crt")});
    }
    void mint(common::ServerCertificate& g, const std::string& host, const std::string& name) {
        common::Minted m;
        ASSERT_FALSE(g.GenerateCertificate(host, "", m));
        tmp_.write(name + ".crt", m.certificate_pem());
        tmp_.write(name + ".key", m.key_pem());
    }
    // openssl s_server answering every GET with its status page (which shows the client certificate).
    std::unique_ptr<background> s_server(const std::string& name, bool want_client_certificate = false) {
        port_ = free_port();
        std::vector<std::string> argv{"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port_),
                                      "-cert", tmp_.path(name + ".crt"), "-key", tmp_.path(name + ".key"), "-www"};
        if (want_client_certificate) argv.insert(argv.end(), {"-Verify", "1", "-CAfile", myca_});
        auto b = std::make_unique<background>(argv, tmp_.path("s_server.log"));
        EXPECT_TRUE(b->wait_for("ACCEPT")) << b->output();
        return b;
    }
    utility::error get(int mode, http::response& out, const std::string& scheme = "https") {
        cluster::client::Config c;
        c.SyncMode = mode;
        c.Folders.DataDir = tmp_.path("data");
        cluster::client::HttpClient client(c);
        http::request r;
        r.url = scheme + "://127.0.0.1:" + std::to_string(port_) + "/";
        return client.Do(r, out);
    }

    services_test::temp_tree tmp_;
    std::string myca_;
    int port_ = 0;
};

TEST_F(HttpClientTest, Mode1TakesAnyCertificate) {
    auto server = s_server("foreign");
    http::response out;
    const auto e = get(1, out);
    ASSERT_FALSE(e) << e.text();
    EXPECT_EQ(out.status, 200);
    EXPECT_NE(out.body.find("no client certificate available"), std::string::npos);
}

TEST_F(HttpClientTest, Mode2TakesOnlyAMasterCertificateOfTheAuthorityForTheHostOfTheUrl) {
    {
        auto server = s_server("ours");
        http::response out;
        const auto e = get(2, out);
        ASSERT_FALSE(e) << e.text();
        EXPECT_EQ(out.status, 200);
        // Any other mode number acts as 2.
        EXPECT_FALSE(get(7, out));
    }
    for (const char* name : {"foreign", "other"}) {
        auto server = s_server(name);
        http::response out;
        EXPECT_TRUE(get(2, out)) << name;
        EXPECT_TRUE(get(-1, out)) << name;
    }
}

TEST_F(HttpClientTest, Mode3PresentsAClientCertificateOfTheAuthority) {
    auto server = s_server("ours", true);
    http::response out;
    const auto e = get(3, out);
    ASSERT_FALSE(e) << e.text();
    const auto blocks = cluster_test::certificate_blocks(out.body);
    ASSERT_EQ(blocks.size(), 1u) << out.body;
    const auto path = tmp_.write("client.crt", blocks[0]);
    EXPECT_EQ(run({"openssl", "verify", "-purpose", "sslclient", "-CAfile", myca_, path}), path + ": OK\n");
    EXPECT_NE(run({"openssl", "x509", "-in", path, "-noout", "-text"}).find("TLS Web Client Authentication"),
              std::string::npos);
    // Downloads go the same way, into a file.
    cluster::client::Config c;
    c.SyncMode = 3;
    c.Folders.DataDir = tmp_.path("data");
    cluster::client::HttpClient client(c);
    http::request r;
    r.url = "https://127.0.0.1:" + std::to_string(port_) + "/";
    r.limits = http::profile::download();
    const int fd = ::open(tmp_.path("download").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const auto de = client.Download(r, fd, out);
    ::close(fd);
    ASSERT_FALSE(de) << de.text();
    EXPECT_EQ(cluster_test::certificate_blocks(services_test::read_file(tmp_.path("download"))).size(), 1u);
    // Without a client certificate (modes 1 and 2) the handshake fails.
    EXPECT_TRUE(get(1, out));
    EXPECT_TRUE(get(2, out));
}

TEST_F(HttpClientTest, HttpsModesFailWithoutAUsableAuthorityFile) {
    auto server = s_server("ours");
    http::response out;
    tmp_.write("data/etc/myca.pem", files().read(files().rsa_pkcs8));
    auto e = get(2, out);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(), "Cannot append trusted Root CA from " + myca_ + " to the pool");
    // Certificate first: the pool builds, the authority does not.
    tmp_.write("data/etc/myca.pem", files().read(files().ca_pkcs8) + files().read(files().rsa_pkcs8));
    EXPECT_FALSE(get(2, out));
    e = get(3, out);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(), "failed to parse private key");
    ::unlink(myca_.c_str());
    e = get(1, out);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(), "open " + myca_ + ": no such file or directory");
}

TEST_F(HttpClientTest, Mode0IsPlainHttp) {
    tmp_.write("site/page.txt", "plain page\n");
    port_ = free_port();
    background server({"python3", "-u", "-m", "http.server", std::to_string(port_), "--bind", "127.0.0.1",
                       "--directory", tmp_.path("site")},
                      tmp_.path("http.log"));
    ASSERT_TRUE(server.wait_for("Serving HTTP")) << server.output();
    cluster::client::Config c;
    c.SyncMode = 0;
    cluster::client::HttpClient client(c);
    for (int i = 0; i < 2; ++i) {
        http::request r;
        r.url = "http://127.0.0.1:" + std::to_string(port_) + "/page.txt";
        http::response out;
        const auto e = client.Do(r, out);
        ASSERT_FALSE(e) << e.text();
        EXPECT_EQ(out.status, 200);
        EXPECT_EQ(out.body, "plain page\n");
    }
}

}  // namespace
