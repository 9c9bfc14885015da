// LDAPS through the connection factory against a throw-away slapd: the controller's certificate must be
// signed by a trusted authority. Without a Kerberos realm the GSSAPI bind then fails locally, which shows
// the TLS handshake got through; an untrusted certificate fails the connection itself.
#include <gtest/gtest.h>
#include <ldap.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "libs.core/ldap/connection.hpp"
#include "tests/unit/services/loopback_server.hpp"
#include "tests/unit/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

struct LdapsController : ::testing::Test {
    fs::path folder;
    pid_t slapd = -1;
    int port = 0;

    void SetUp() override {
        if (!fs::exists("/usr/sbin/slapd") || run("command -v openssl") != 0) {
            GTEST_SKIP() << "slapd or openssl is not installed";
        }
        char name[] = "/tmp/ldaps-test-XXXXXX";
        folder = ostrany::test::made_temp_folder(name);
        const std::string d = folder.string();
        // EC keys: quick to make on a loaded machine.
        const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        // Two authorities: the one that signs the controller's certificate and another one.
        for (const char* ca : {"ca", "other"}) {
            ASSERT_EQ(run("openssl req -x509 " + key + " -days 2 -subj /CN=" + std::string(ca) + " -keyout " + d + "/" +
                          ca + ".key -out " + d + "/" + ca + ".pem"),
                      0);
        }
        std::ofstream(d + "/san.ext") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
        ASSERT_EQ(run("openssl req " + key + " -subj /CN=127.0.0.1 -keyout " + d + "/srv.key -out " + d +
                      "/srv.csr && openssl x509 -req -in " + d + "/srv.csr -CA " + d + "/ca.pem -CAkey " + d +
                      "/ca.key -CAcreateserial -days 2 -extfile " + d + "/san.ext -out " + d + "/srv.pem"),
                  0);
        fs::create_directory(d + "/db");
        std::ofstream(d + "/slapd.conf") << "include /etc/ldap/schema/core.schema\n"
                                         << "pidfile " << d << "/slapd.pid\n"
                                         << "modulepath /usr/lib/ldap\nmoduleload back_mdb\n"
                                         << "TLSCACertificateFile " << d << "/ca.pem\n"
                                         << "TLSCertificateFile " << d << "/srv.pem\n"
                                         << "TLSCertificateKeyFile " << d << "/srv.key\n"
                                         << "database mdb\nsuffix \"dc=example\"\n"
                                         << "directory " << d << "/db\n";
        {
            services_test::loopback_server probe([](int) {});
            port = probe.port();
        }
        const std::string uri = "ldaps://127.0.0.1:" + std::to_string(port) + "/";
        const std::string conf = d + "/slapd.conf";
        slapd = ::fork();
        if (slapd == 0) {
            ::freopen("/dev/null", "w", stderr);
            ::execl("/usr/sbin/slapd", "slapd", "-f", conf.c_str(), "-h", uri.c_str(), "-d", "0", nullptr);
            ::_exit(127);
        }
        for (int i = 0; i < 100; ++i) {
            if (run("openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " </dev/null") == 0) return;
            int status = 0;
            if (::waitpid(slapd, &status, WNOHANG) == slapd) {
                slapd = -1;
                GTEST_SKIP() << "slapd did not start (confined or refused its configuration)";
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        GTEST_SKIP() << "slapd did not listen on " << uri;
    }

    void TearDown() override {
        if (slapd > 0) {
            ::kill(slapd, SIGTERM);
            ::waitpid(slapd, nullptr, 0);
        }
        if (!folder.empty()) fs::remove_all(folder);
    }

    std::string bind_error(const std::string& ca, bool settings_let_any_through = false) {
        // libldap reads its settings once per process, so each case connects from a child process of its own.
        int out[2];
        if (::pipe(out) != 0) return "no pipe";
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(out[0]);
            const auto text = connect_as_child(ca, settings_let_any_through);
            const auto written = ::write(out[1], text.data(), text.size());
            ::_exit(written == static_cast<ssize_t>(text.size()) ? 0 : 1);
        }
        ::close(out[1]);
        std::string text;
        char buffer[512];
        for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
        ::close(out[0]);
        ::waitpid(child, nullptr, 0);
        return text;
    }

    std::string connect_as_child(const std::string& ca, bool settings_let_any_through) {
        ::setenv("LDAPTLS_CACERT", ca.c_str(), 1);
        if (settings_let_any_through) ::setenv("LDAPTLS_REQCERT", "never", 1);
        // A parent that used libldap before the fork has read its environment already: the same settings
        // go in as libldap's process-wide options too (no TLS context exists yet in this process).
        ldap_set_option(nullptr, LDAP_OPT_X_TLS_CACERTFILE, ca.c_str());
        if (settings_let_any_through) {
            int never = LDAP_OPT_X_TLS_NEVER;
            ldap_set_option(nullptr, LDAP_OPT_X_TLS_REQUIRE_CERT, &never);
        }
        ::setenv("KRB5CCNAME", ("FILE:" + folder.string() + "/none").c_str(), 1);
        ::setenv("KRB5_CLIENT_KTNAME", ("FILE:" + folder.string() + "/none.keytab").c_str(), 1);
        ::setenv("KRB5_CONFIG", "/dev/null", 1);
        ldap1::server s;
        s.address = "127.0.0.1";
        s.port = port;
        s.connection_type = 2;
        try {
            protocol::ldap::connection_factory(s);
        } catch (const ldap1::ldap_unreachable& e) {
            return std::string("unreachable: ") + e.what();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }
};

TEST_F(LdapsController, TrustedCertificateGetsPastTls) {
    EXPECT_EQ(bind_error((folder / "ca.pem").string()),
              "cannot bind to LDAP host with default credentials of this process with LDAP_AUTH_NEGOTIATE, error: -2, "
              "'Local error'");
}

TEST_F(LdapsController, CertificateOfAnotherAuthorityIsRefused) {
    EXPECT_EQ(bind_error((folder / "other.pem").string()),
              "unreachable: cannot bind to LDAP host with default credentials of this process with "
              "LDAP_AUTH_NEGOTIATE, error: -1, 'Can't contact LDAP server'");
}

// A setting that would let any certificate through does not weaken LDAPS.
TEST_F(LdapsController, CertificateOfAnotherAuthorityIsRefusedWhateverTheSettingsSay) {
    EXPECT_EQ(bind_error((folder / "other.pem").string(), true),
              "unreachable: cannot bind to LDAP host with default credentials of this process with "
              "LDAP_AUTH_NEGOTIATE, error: -1, 'Can't contact LDAP server'");
}

}  // namespace
