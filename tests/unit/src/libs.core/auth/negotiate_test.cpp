// The Negotiate verifier against a throw-away MIT KDC on loopback, with a realm, principals and a
// service keytab of the test's own. Skips when the KDC tools are not installed; with them installed, a
// realm that cannot be set up fails the tests.
#include <gtest/gtest.h>

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <gssapi/gssapi_krb5.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "include.core/utility/text/base64.hpp"
#include "libs.core/auth/negotiate.hpp"
#include "libs.core/auth/verifier.hpp"
#include "platform/gss/acceptor.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

const char* const realm = "OSTRANY.TEST";

gss_OID_desc spnego_oid = {6, const_cast<char*>("\x2b\x06\x01\x05\x05\x02")};
gss_OID_desc ntlm_oid = {10, const_cast<char*>("\x2b\x06\x01\x04\x01\x82\x37\x02\x02\x0a")};

bool executable(const char* path) { return access(path, X_OK) == 0; }

int run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The lowest port the kernel hands out by itself (as the source port of outgoing connections).
int ephemeral_low() {
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    return in >> low ? low : 0;
}

// A port free on both UDP and TCP at the time of asking, below the ephemeral range where it can: a port
// from that range can become the source port of another test's connection before the KDC binds it.
int free_port() {
    const int low = ephemeral_low();
    std::srand(static_cast<unsigned>(getpid()));
    for (int attempt = 0; attempt < 64; ++attempt) {
        const int tcp = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (low > 11024 && attempt < 48) a.sin_port = htons(static_cast<std::uint16_t>(10000 + std::rand() % (low - 10000)));
        socklen_t len = sizeof a;
        if (bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(tcp);
            continue;
        }
        getsockname(tcp, reinterpret_cast<sockaddr*>(&a), &len);
        const int udp = socket(AF_INET, SOCK_DGRAM, 0);
        const bool ok = bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        const int port = ntohs(a.sin_port);
        close(udp);
        close(tcp);
        if (ok) return port;
    }
    return 0;
}

void write_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
}

class kdc_environment {
public:
    std::string skip_reason;  // a tool is missing
    std::string failure;      // the tools are there, the realm could not be set up
    fs::path dir;

    kdc_environment() {
        for (const char* tool : {"/usr/sbin/krb5kdc", "/usr/sbin/kdb5_util", "/usr/sbin/kadmin.local", "/usr/bin/kinit"}) {
            if (!executable(tool)) {
                skip_reason = std::string("MIT KDC tools not installed (") + tool +
                              "); scripts/install-deps installs krb5-kdc, krb5-admin-server and krb5-user";
                return;
            }
        }
        char pattern[] = "/tmp/ostrany-kdc-XXXXXX";
        if (!mkdtemp(pattern)) {
            failure = "cannot make a temporary folder";
            return;
        }
        dir = pattern;
        port_ = free_port();
        if (port_ == 0) {
            failure = "no port free on both TCP and UDP for the KDC";
            return;
        }
        const std::string kdc = "127.0.0.1:" + std::to_string(port_);
        write_file(dir / "krb5.conf",
                   "[libdefaults]\n default_realm = " + std::string(realm) +
                       "\n dns_lookup_kdc = false\n dns_lookup_realm = false\n rdns = false\n"
                       " dns_canonicalize_hostname = false\n udp_preference_limit = 1\n"
                       "[realms]\n " + realm + " = {\n  kdc = " + kdc + "\n }\n"
                       "[domain_realm]\n localhost = " + realm + "\n elsewhere = " + realm + "\n");
        write_file(dir / "kdc.conf",
                   "[kdcdefaults]\n kdc_listen = " + kdc + "\n kdc_tcp_listen = " + kdc +
                       "\n[realms]\n " + realm + " = {\n  database_name = " + (dir / "principal").string() +
                       "\n  key_stash_file = " + (dir / "stash").string() +
                       "\n  acl_file = " + (dir / "kadm5.acl").string() +
                       "\n  kdc_listen = " + kdc + "\n  kdc_tcp_listen = " + kdc + "\n }\n"
                       "[logging]\n kdc = FILE:" + (dir / "kdc.log").string() + "\n");
        write_file(dir / "kadm5.acl", "");
        write_file(dir / "ntlm_users", "OSTRANY:bob:bobpass\n");
        setenv("KRB5_CONFIG", (dir / "krb5.conf").c_str(), 1);
        setenv("KRB5_KDC_PROFILE", (dir / "kdc.conf").c_str(), 1);
        setenv("KRB5CCNAME", ("FILE:" + (dir / "ccache").string()).c_str(), 1);
        setenv("KRB5_KTNAME", ("FILE:" + (dir / "http.keytab").string()).c_str(), 1);
        setenv("KRB5_CLIENT_KTNAME", ("FILE:" + (dir / "client.keytab").string()).c_str(), 1);
        setenv("NTLM_USER_FILE", (dir / "ntlm_users").c_str(), 1);

        const auto admin = [&](const std::string& query) {
            return run({"/usr/sbin/kadmin.local", "-r", realm, "-q", query}) == 0;
        };
        if (run({"/usr/sbin/kdb5_util", "-r", realm, "-P", "master-of-the-test", "create", "-s"}) != 0 ||
            !admin("addprinc -pw alice-password alice") || !admin("addprinc -randkey HTTP/localhost") ||
            !admin("addprinc -randkey HTTP/elsewhere") ||
            !admin("ktadd -k " + (dir / "http.keytab").string() + " HTTP/localhost") ||
            !admin("ktadd -k " + (dir / "client.keytab").string() + " -norandkey alice")) {
            failure = "cannot create the test realm with kdb5_util and kadmin.local";
            return;
        }
        std::vector<std::string> args = {"/usr/sbin/krb5kdc", "-n", "-r", realm};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t quiet;
        posix_spawn_file_actions_init(&quiet);
        posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
        const int spawned = posix_spawn(&kdc_pid_, argv[0], &quiet, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&quiet);
        if (spawned != 0) {
            failure = "cannot start krb5kdc";
            return;
        }
        const std::string principal = std::string("alice@") + realm;
        for (int i = 0; i < 50; ++i) {
            if (run({"/usr/bin/kinit", "-k", "-t", (dir / "client.keytab").string(), principal}) == 0) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        failure = "the test KDC did not answer kinit";
    }

    ~kdc_environment() {
        if (kdc_pid_ > 0) {
            kill(kdc_pid_, SIGTERM);
            waitpid(kdc_pid_, nullptr, 0);
        }
        if (!dir.empty()) {
            std::error_code ignored;
            fs::remove_all(dir, ignored);
        }
    }

private:
    int port_ = 0;
    pid_t kdc_pid_ = 0;
};

kdc_environment* environment = nullptr;

class NegotiateVerifier : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!environment) environment = new kdc_environment();
    }
    static void TearDownTestSuite() {
        delete environment;
        environment = nullptr;
    }
    void SetUp() override {
        if (!environment->skip_reason.empty()) GTEST_SKIP() << environment->skip_reason;
        if (!environment->failure.empty()) FAIL() << environment->failure;
    }
};

// The browser's side of an exchange.
class client {
public:
    client(const char* service, gss_OID mech, gss_cred_id_t cred = GSS_C_NO_CREDENTIAL)
        : mech_(mech), cred_(cred) {
        OM_uint32 minor = 0;
        gss_buffer_desc text{std::strlen(service), const_cast<char*>(service)};
        if (GSS_ERROR(gss_import_name(&minor, &text, GSS_C_NT_HOSTBASED_SERVICE, &target_)))
            throw std::runtime_error("gss_import_name");
    }
    ~client() {
        OM_uint32 minor = 0;
        if (context_ != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &context_, GSS_C_NO_BUFFER);
        gss_release_name(&minor, &target_);
    }

    // The next token for the server, base64, given the server's last one (empty at the start).
    std::string next(const std::string& from_server) {
        const auto in = base64::decode(from_server);
        gss_buffer_desc input{in.size(), const_cast<std::uint8_t*>(in.data())};
        gss_buffer_desc output = GSS_C_EMPTY_BUFFER;
        OM_uint32 minor = 0;
        last_major = gss_init_sec_context(&minor, cred_, &context_, target_, mech_, GSS_C_MUTUAL_FLAG, 0,
                                          GSS_C_NO_CHANNEL_BINDINGS, from_server.empty() ? GSS_C_NO_BUFFER : &input,
                                          nullptr, &output, nullptr, nullptr);
        std::string token;
        if (output.length) {
            token = base64::encode(std::string_view(static_cast<const char*>(output.value), output.length));
        }
        gss_release_buffer(&minor, &output);
        return token;
    }

    OM_uint32 last_major = 0;

private:
    gss_OID mech_;
    gss_cred_id_t cred_;
    gss_name_t target_ = GSS_C_NO_NAME;
    gss_ctx_id_t context_ = GSS_C_NO_CONTEXT;
};

TEST_F(NegotiateVerifier, KerberosCompletesInTheFirstTurn) {
    gss_OID_desc krb5 = *gss_mech_krb5;
    for (gss_OID mech : {&spnego_oid, &krb5}) {
        client browser("HTTP@localhost", mech);
        auto verifier = auth::negotiate::verifier_factory::construct();
        auth::negotiate::token t;
        t.payload = browser.next("");
        ASSERT_FALSE(t.payload.empty());
        ASSERT_EQ(browser.last_major, static_cast<OM_uint32>(GSS_S_CONTINUE_NEEDED));
        const std::string sent = t.payload;

        const auto r = verifier->step(t);
        EXPECT_EQ(r.status, auth::negotiate::result::complete) << r.text;
        EXPECT_EQ(r.user_name, "alice");
        EXPECT_EQ(r.text, "Kerberos");
        EXPECT_EQ(t.step, 0);
        EXPECT_EQ(t.transcript, (std::vector<std::string>{"C>", sent}));
        // The final server token proves the proxy to the browser (mutual authentication).
        ASSERT_FALSE(t.payload.empty());
        browser.next(t.payload);
        EXPECT_EQ(browser.last_major, static_cast<OM_uint32>(GSS_S_COMPLETE));
    }
}

TEST_F(NegotiateVerifier, TicketForAnotherServiceIsRejected) {
    client browser("HTTP@elsewhere", &spnego_oid);
    auto verifier = auth::negotiate::verifier_factory::construct();
    auth::negotiate::token t;
    t.payload = browser.next("");
    ASSERT_FALSE(t.payload.empty());
    const std::string sent = t.payload;
    const auto r = verifier->step(t);
    EXPECT_EQ(r.status, auth::negotiate::result::failed);
    EXPECT_EQ(r.user_name, "");
    EXPECT_EQ(r.text.rfind("AcceptSecurityContext failed, error: ", 0), 0u) << r.text;
    EXPECT_EQ(t.step, 0);
    EXPECT_EQ(t.transcript, (std::vector<std::string>{"C>", sent}));
}

TEST_F(NegotiateVerifier, BadTokensAndStepsAreErrors) {
    auto verifier = auth::negotiate::verifier_factory::construct();
    {
        auth::negotiate::token t;
        t.payload = base64::encode(std::string_view("not a security token"));
        const auto r = verifier->step(t);
        EXPECT_EQ(r.status, auth::negotiate::result::failed);
        EXPECT_EQ(r.text.rfind("AcceptSecurityContext failed, error: ", 0), 0u) << r.text;
    }
    const struct {
        std::int32_t step;
        const char* payload;
        const char* error;
    } cases[] = {
        {0, "", "payload is empty in start"},
        {1, "", "payload is empty in start"},
        {2, "YWJj", "invalid token step"},
        {-1, "YWJj", "invalid token step"},
    };
    for (const auto& c : cases) {
        auth::negotiate::token t;
        t.step = c.step;
        t.payload = c.payload;
        try {
            verifier->step(t);
            ADD_FAILURE() << "no error for step " << c.step;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
        EXPECT_EQ(t.step, c.step);
    }
}

// The front acquires the service's credentials at its first exchange and keeps them: the later
// exchanges of its generation use them even when a new acquisition would no longer find the keytab.
TEST_F(NegotiateVerifier, CredentialsAreAcquiredOncePerGeneration) {
    using auth::negotiate::result;
    gss_OID_desc krb5 = *gss_mech_krb5;
    const auto kerberos_turn = [&](const std::shared_ptr<auth::negotiate::verifier>& verifier) {
        client browser("HTTP@localhost", &krb5);
        auth::negotiate::token t;
        t.payload = browser.next("");
        return verifier->step(t);
    };
    const auto front = auth::verifier_factory::construct({});
    const auto before = front->negotiate_verifier();

    struct restore {
        std::string keytab = std::getenv("KRB5_KTNAME");
        ~restore() { setenv("KRB5_KTNAME", keytab.c_str(), 1); }
    } restore_keytab;
    setenv("KRB5_KTNAME", ("FILE:" + (environment->dir / "missing.keytab").string()).c_str(), 1);

    result fresh;
    try {
        fresh = kerberos_turn(auth::negotiate::verifier_factory::construct());
    } catch (const std::runtime_error& e) {
        fresh.text = e.what();  // or no credentials at all
    }
    EXPECT_EQ(fresh.status, result::failed) << "a new acquisition still found the service key";
    for (const auto& verifier : {before, front->negotiate_verifier(), front->negotiate_verifier()}) {
        const auto r = kerberos_turn(verifier);
        EXPECT_EQ(r.status, result::complete) << r.text;
        EXPECT_EQ(r.user_name, "alice");
    }
}

// NTLM credentials of the browser for the users file of the test; no credentials when gss-ntlmssp
// cannot give them.
gss_cred_id_t ntlm_credentials(const char* password, gss_OID mech) {
    OM_uint32 minor = 0;
    const char* user = "OSTRANY\\bob";
    gss_buffer_desc user_text{std::strlen(user), const_cast<char*>(user)};
    gss_name_t name = GSS_C_NO_NAME;
    if (GSS_ERROR(gss_import_name(&minor, &user_text, GSS_C_NT_USER_NAME, &name))) return GSS_C_NO_CREDENTIAL;
    gss_buffer_desc password_text{std::strlen(password), const_cast<char*>(password)};
    gss_OID_set_desc mechs{1, mech};
    gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
    const OM_uint32 major = gss_acquire_cred_with_password(&minor, name, &password_text, GSS_C_INDEFINITE, &mechs,
                                                           GSS_C_INITIATE, &cred, nullptr, nullptr);
    gss_release_name(&minor, &name);
    if (GSS_ERROR(major)) return GSS_C_NO_CREDENTIAL;
    if (mech == &spnego_oid) {
        // Offer NTLM alone, so that the exchange does not settle on Kerberos.
        gss_OID_set_desc only_ntlm{1, &ntlm_oid};
        if (GSS_ERROR(gss_set_neg_mechs(&minor, cred, &only_ntlm))) gss_release_cred(&minor, &cred);
    }
    return cred;
}

TEST_F(NegotiateVerifier, NtlmNeedsASecondTurn) {
    if (!fs::exists("/etc/gss/mech.d/mech.ntlmssp.conf")) GTEST_SKIP() << "gss-ntlmssp is not installed";
    for (gss_OID mech : {&ntlm_oid, &spnego_oid}) {
        SCOPED_TRACE(mech == &ntlm_oid ? "raw NTLM" : "NTLM in SPNEGO");
        OM_uint32 minor = 0;
        gss_cred_id_t cred = ntlm_credentials("bobpass", mech);
        ASSERT_NE(cred, GSS_C_NO_CREDENTIAL) << "gss-ntlmssp gives no client credentials";

        client browser("HTTP@localhost", mech, cred);
        auto verifier = auth::negotiate::verifier_factory::construct();
        auth::negotiate::token t;
        t.payload = browser.next("");
        const std::string negotiate = t.payload;
        auto r = verifier->step(t);
        ASSERT_EQ(r.status, auth::negotiate::result::continue_needed) << r.text;
        EXPECT_EQ(r.user_name, "");
        EXPECT_EQ(r.text, "");
        EXPECT_EQ(t.step, 1);
        ASSERT_FALSE(t.payload.empty());
        EXPECT_EQ(t.transcript, (std::vector<std::string>{"C>", negotiate, "<S", t.payload}));

        t.payload = browser.next(t.payload);
        const std::string authenticate = t.payload;
        r = verifier->step(t);
        EXPECT_EQ(r.status, auth::negotiate::result::complete) << r.text;
        EXPECT_EQ(r.user_name, "bob");
        EXPECT_EQ(r.text, "NTLM");
        EXPECT_EQ(t.step, 2);
        ASSERT_GE(t.transcript.size(), 6u);
        EXPECT_EQ(t.transcript[4], "C>");
        EXPECT_EQ(t.transcript[5], authenticate);
        EXPECT_EQ(t.transcript.size(), t.payload.empty() ? 6u : 8u);

        // A finished exchange cannot be stepped again.
        EXPECT_THROW(verifier->step(t), std::runtime_error);
        gss_release_cred(&minor, &cred);
    }
}

TEST_F(NegotiateVerifier, NtlmWrongPasswordFailsInTheSecondTurn) {
    if (!fs::exists("/etc/gss/mech.d/mech.ntlmssp.conf")) GTEST_SKIP() << "gss-ntlmssp is not installed";
    OM_uint32 minor = 0;
    gss_cred_id_t cred = ntlm_credentials("not-bobs", &ntlm_oid);
    ASSERT_NE(cred, GSS_C_NO_CREDENTIAL) << "gss-ntlmssp gives no client credentials";
    client browser("HTTP@localhost", &ntlm_oid, cred);
    auto verifier = auth::negotiate::verifier_factory::construct();
    auth::negotiate::token t;
    t.payload = browser.next("");
    ASSERT_EQ(verifier->step(t).status, auth::negotiate::result::continue_needed);
    t.payload = browser.next(t.payload);
    const auto r = verifier->step(t);
    EXPECT_EQ(r.status, auth::negotiate::result::failed);
    EXPECT_EQ(r.user_name, "");
    EXPECT_EQ(r.text.rfind("AcceptSecurityContext failed, error: ", 0), 0u) << r.text;
    EXPECT_EQ(t.step, 1);
    EXPECT_EQ(t.transcript.size(), 6u);
    gss_release_cred(&minor, &cred);
}

TEST(AccountName, DropsRealmAndDomain) {
    const struct {
        const char* displayed;
        const char* account;
    } cases[] = {
        {"alice@OSTRANY.TEST", "alice"},
        {"OSTRANY\\bob", "bob"},
        {"bob@ostrany", "bob"},
        {"carol", "carol"},
        {"WELLKNOWN/ANONYMOUS@WELLKNOWN:ANONYMOUS", ""},
        {"@OSTRANY.TEST", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(gss::account_name(c.displayed), c.account) << c.displayed;
}

}  // namespace
