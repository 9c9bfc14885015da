#include "libs.core/ldap/connection.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/unit/services/loopback_server.hpp"
#include "tests/unit/support/error_of.hpp"
#include "tests/unit/support/temp_dir.hpp"

namespace {

ldap1::server at(const std::string& address, int port, int type = 0) {
    ldap1::server s;
    s.address = address;
    s.port = port;
    s.connection_type = type;
    s.base_dn = "dc=example";
    return s;
}

std::string error_of(const ldap1::server& s) {
    return ostrany::test::error_of([&] { protocol::ldap::connection_factory(s); });
}

// A loopback port that was free a moment ago and now refuses.
int refusing_port() {
    services_test::loopback_server gone([](int) {});
    return gone.port();
}

TEST(LdapConnection, AddressAndTypeErrors) {
    EXPECT_EQ(error_of(at("", 389)), "connection::construct_uri - host is empty");
    EXPECT_EQ(error_of(at("127.0.0.1", 389, 1)), "protocol::ldap::connection_factory - invalid connection type");
}

TEST(LdapConnection, RefusedControllerIsUnreachable) {
    const int port = refusing_port();
    for (const char* address : {"127.0.0.1", "::1"}) {
        try {
            protocol::ldap::connection_factory(at(address, port));
            ADD_FAILURE() << address;
        } catch (const ldap1::ldap_unreachable& e) {
            EXPECT_FALSE(e.timeout());
            EXPECT_EQ(std::string(e.what()),
                      "cannot bind to LDAP host with default credentials of this process with LDAP_AUTH_NEGOTIATE, "
                      "error: -1, 'Can't contact LDAP server'");
        }
    }
}

// No Kerberos here: a realm whose KDC refuses, and no credentials of the process's own.
struct LdapBind : ::testing::Test {
    std::string folder;
    void SetUp() override {
        char name[] = "/tmp/ldap-conn-XXXXXX";
        folder = ostrany::test::made_temp_folder(name);
        const int kdc = refusing_port();
        FILE* f = std::fopen((folder + "/krb5.conf").c_str(), "w");
        std::fprintf(f,
                     "[libdefaults]\n default_realm = NOWHERE.TEST\n dns_lookup_kdc = false\n"
                     " dns_lookup_realm = false\n udp_preference_limit = 1\n"
                     "[realms]\n NOWHERE.TEST = {\n  kdc = tcp/127.0.0.1:%d\n }\n"
                     " CORP.TEST = {\n  kdc = tcp/127.0.0.1:%d\n }\n",
                     kdc, kdc);
        std::fclose(f);
        ::setenv("KRB5_CONFIG", (folder + "/krb5.conf").c_str(), 1);
        ::setenv("KRB5CCNAME", ("FILE:" + folder + "/none").c_str(), 1);
        ::setenv("KRB5_CLIENT_KTNAME", ("FILE:" + folder + "/none.keytab").c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("KRB5_CONFIG");
        ::unsetenv("KRB5CCNAME");
        ::unsetenv("KRB5_CLIENT_KTNAME");
        std::filesystem::remove_all(folder);
    }
};

TEST_F(LdapBind, BindFailuresNameTheUserNeverThePassword) {
    services_test::loopback_server listener([](int) {});  // the bind fails before anything is sent
    struct row {
        std::string bind_user, text;
    };
    const row rows[] = {
        {"", "cannot bind to LDAP host with default credentials of this process with LDAP_AUTH_NEGOTIATE, error: -2"},
        {"svc@corp.test", "cannot bind to LDAP host with user name 'svc', domain 'corp.test' with LDAP_AUTH_NEGOTIATE, "
                          "error "},
        {"svc", "cannot bind to LDAP host with user name 'svc', domain '<not available>' with LDAP_AUTH_NEGOTIATE, "
                "error "},
    };
    for (const auto& r : rows) {
        auto s = at("127.0.0.1", listener.port());
        s.bind_user = r.bind_user;
        s.bind_pass = "S3cret-pass";
        try {
            protocol::ldap::connection_factory(s);
            ADD_FAILURE() << r.bind_user;
        } catch (const ldap1::ldap_unreachable& e) {
            ADD_FAILURE() << "a local failure is not an outage: " << e.what();
        } catch (const std::exception& e) {
            const std::string text = e.what();
            EXPECT_EQ(text.rfind(r.text, 0), 0u) << text;
            EXPECT_EQ(text.find("S3cret"), std::string::npos) << text;
        }
    }
}

}  // namespace
