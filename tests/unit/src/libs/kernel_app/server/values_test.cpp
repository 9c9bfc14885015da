// What the loaders make of a valid installation, its clamps and the accepted PEM forms.

#include <boost/json/parse.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "installation.hpp"
#include "pem_maker.hpp"
#include "tests/unit/support/logged.hpp"

namespace {

using test_settings::installation;
using ::testing::ElementsAre;
using ::testing::Pair;
namespace json = boost::json;

json::object& obj(json::object& o, const char* key) { return o[key].as_object(); }

using ostrany::test::logged;

TEST(NetworkSettings, ValidInstallationGivesBothListenersComplete) {
    installation inst;
    inst.write();
    const auto cfg = inst.load_all();

    EXPECT_EQ(cfg.threads, 4u);
    ASSERT_EQ(cfg.listeners.size(), 2u);
    const auto& plain = cfg.listeners[0];
    const auto& secure = cfg.listeners[1];

    EXPECT_EQ(plain.type, 0);
    EXPECT_EQ(plain.address, "127.0.0.1");
    EXPECT_EQ(plain.port, "3128");
    EXPECT_EQ(plain.auth, network::auth_mode::basic);
    EXPECT_TRUE(plain.certificate.empty());
    EXPECT_TRUE(plain.client_ca.path.empty());

    EXPECT_EQ(secure.type, 1);
    EXPECT_EQ(secure.port, "3129");
    EXPECT_EQ(secure.auth, network::auth_mode::basic);
    EXPECT_EQ(secure.certificate, test_pem::get().ec_sec1 + test_pem::get().certificate);
    EXPECT_TRUE(secure.client_ca.common_name);
    EXPECT_EQ(secure.client_ca.path, inst.folders.etc + "/client_auth_ca.pem");

    for (const auto& l : cfg.listeners) {
        EXPECT_EQ(l.temp_dir, inst.folders.var + "/temp");
        EXPECT_EQ(l.bypass_plain, "<a href=\"{{BYPASS_URL}}\">continue</a>");
        EXPECT_EQ(l.bypass_token, "<form>token</form>");
        EXPECT_EQ(l.origin.verify, "winstore");
        EXPECT_EQ(l.origin.min_proto, "no_sslv3");
        EXPECT_EQ(l.origin.parallel_n, 2);
        EXPECT_TRUE(l.origin.keep_alive);
        EXPECT_FALSE(l.origin.allow_legacy);
        EXPECT_EQ(l.origin.trusted_bundle, inst.folders.var + "/spool/ccadb/ccadb.pem");
        EXPECT_EQ(l.origin.intermediates, inst.folders.var + "/spool/ccadb_intermediate");
        EXPECT_EQ(l.decryption.mode, 2);
        EXPECT_EQ(l.decryption.trusted, (std::uint64_t{1} << 7) | (std::uint64_t{1} << 28));
        EXPECT_THAT(l.decryption.targets, ElementsAre("intercept.example.test"));
        EXPECT_EQ(l.decryption.ca.pem, test_pem::get().rsa_pkcs8 + test_pem::get().certificate);
        EXPECT_TRUE(l.decryption.ca.cache_enable);
        EXPECT_EQ(l.decryption.ca.cache_ttl, 3600);
    }
}

TEST(NetworkSettings, DebuggingSetsDropDuplicatesAndReachEveryListener) {
    installation inst;
    obj(inst.network, "debugging") = {{"flags", 2}, {"includes", {"b.test", "a.test", "b.test"}}, {"excludes", {"c.test"}}};
    inst.write();
    const auto cfg = inst.load_all();
    EXPECT_EQ(cfg.debugging.flags, 2);
    EXPECT_THAT(cfg.debugging.includes, ElementsAre("a.test", "b.test"));
    for (const auto& l : cfg.listeners) {
        EXPECT_EQ(l.debugging.flags, 2);
        EXPECT_THAT(l.debugging.includes, ElementsAre("a.test", "b.test"));
        EXPECT_THAT(l.debugging.excludes, ElementsAre("c.test"));
    }
}

struct clamp_case {
    const char* object;  // nullptr: the root of network.json
    const char* key;
    std::int64_t given;
    std::int64_t stored;
};

void PrintTo(const clamp_case& c, std::ostream* os) { *os << c.key << " " << c.given; }

class NetworkClamp : public ::testing::TestWithParam<clamp_case> {};

TEST_P(NetworkClamp, StoresTheBoundedValue) {
    const auto& c = GetParam();
    installation inst;
    (c.object ? obj(inst.network, c.object) : inst.network)[c.key] = c.given;
    inst.write();
    const auto cfg = inst.load_all();
    const std::string key = c.key;
    if (key == "threads") {
        EXPECT_EQ(cfg.threads, static_cast<std::uint64_t>(c.stored));
    } else if (key == "flags") {
        EXPECT_EQ(cfg.listeners.at(0).debugging.flags, c.stored);
    } else {
        EXPECT_EQ(cfg.listeners.at(0).origin.parallel_n, c.stored);
    }
}

INSTANTIATE_TEST_SUITE_P(Bounds, NetworkClamp,
                         ::testing::Values(clamp_case{nullptr, "threads", 0, 1}, clamp_case{nullptr, "threads", 1, 1},
                                           clamp_case{nullptr, "threads", 64, 64}, clamp_case{nullptr, "threads", 65, 64},
                                           clamp_case{nullptr, "threads", -1, 64},
                                           clamp_case{"debugging", "flags", 3, 3}, clamp_case{"debugging", "flags", 4, 0},
                                           clamp_case{"debugging", "flags", -1, 0},
                                           clamp_case{"origin", "parallel_n", 9, 8}, clamp_case{"origin", "parallel_n", 0, 0},
                                           clamp_case{"origin", "parallel_n", 8, 8},
                                           clamp_case{"origin", "parallel_n", -3, 8}),
                         [](const auto& info) {
                             const auto n = info.param.given;
                             return std::string(info.param.key) + "_" + (n < 0 ? "minus" : "") + std::to_string(n < 0 ? -n : n);
                         });

TEST(NetworkSettings, DisabledSecureProxyNeedsNoCertificateNorClientCa) {
    installation inst;
    obj(inst.network, "secure_proxy") = {{"enable", false}};
    inst.auth.erase("client_ca");
    inst.files["secure_proxy.pem"] = std::nullopt;
    inst.write();
    const auto cfg = inst.load_all();
    ASSERT_EQ(cfg.listeners.size(), 1u);
    EXPECT_EQ(cfg.listeners[0].type, 0);
}

TEST(NetworkSettings, OnlySecureProxy) {
    installation inst;
    obj(inst.network, "plain_proxy") = {{"enable", false}};
    inst.write();
    const auto cfg = inst.load_all();
    ASSERT_EQ(cfg.listeners.size(), 1u);
    EXPECT_EQ(cfg.listeners[0].type, 1);
}

TEST(NetworkSettings, CertificateModeStaysOnTheSecureListenerOnlyAndIsWarnedAbout) {
    installation inst;
    inst.auth["mode"] = 4;
    inst.write();
    network::server_config cfg;
    const auto log = logged([&] { cfg = inst.load_all(); });
    ASSERT_EQ(cfg.listeners.size(), 2u);
    EXPECT_EQ(cfg.listeners[0].auth, network::auth_mode::none);
    EXPECT_EQ(cfg.listeners[1].auth, network::auth_mode::auth_certs);
    EXPECT_THAT(log, ::testing::HasSubstr("[warning]"));
    EXPECT_THAT(log, ::testing::HasSubstr("127.0.0.1:3128"));
}

TEST(NetworkSettings, QuietWithoutCertificateModeAndLegacyRenegotiation) {
    installation inst;
    inst.write();
    EXPECT_EQ(logged([&] { inst.load_all(); }), "");
}

TEST(NetworkSettings, LegacyRenegotiationIsWarnedAbout) {
    installation inst;
    obj(inst.network, "origin")["allow_legacy"] = true;
    inst.write();
    network::server_config cfg;
    const auto log = logged([&] { cfg = inst.load_all(); });
    EXPECT_TRUE(cfg.listeners.at(0).origin.allow_legacy);
    EXPECT_THAT(log, ::testing::HasSubstr("allow_legacy"));
}

TEST(NetworkSettings, IntegralNumberWrittenAsFractionIsAccepted) {
    installation inst;
    inst.network["threads"] = 8.0;
    inst.write();
    EXPECT_EQ(inst.load_all().threads, 8u);
}

struct pem_case {
    const char* name;
    std::string text;
};

void PrintTo(const pem_case& c, std::ostream* os) { *os << c.name; }

class SecureProxyPem : public ::testing::TestWithParam<pem_case> {};

// The TLS listener takes any kind of private key: it parses the blocks itself.
TEST_P(SecureProxyPem, IsAccepted) {
    installation inst;
    inst.files["secure_proxy.pem"] = GetParam().text;
    inst.write();
    EXPECT_EQ(inst.load_all().listeners.at(1).certificate, GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, SecureProxyPem,
    ::testing::Values(pem_case{"rsa_pkcs1", test_pem::get().rsa_pkcs1 + test_pem::get().certificate},
                      pem_case{"pkcs8", test_pem::get().certificate + test_pem::get().rsa_pkcs8},
                      pem_case{"ec", test_pem::get().ec_sec1 + test_pem::get().certificate},
                      pem_case{"encrypted_pkcs8", test_pem::get().encrypted_pkcs8 + test_pem::get().certificate}),
    [](const auto& info) { return std::string(info.param.name); });

class CaPem : public ::testing::TestWithParam<pem_case> {};

TEST_P(CaPem, IsAccepted) {
    installation inst;
    inst.files["myca.pem"] = GetParam().text;
    inst.write();
    EXPECT_EQ(inst.load_all().listeners.at(0).decryption.ca.pem, GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, CaPem,
    ::testing::Values(pem_case{"rsa_pkcs1", test_pem::get().rsa_pkcs1 + test_pem::get().certificate},
                      pem_case{"rsa_pkcs8", test_pem::get().rsa_pkcs8 + test_pem::get().certificate},
                      pem_case{"ec_in_pkcs8", test_pem::get().ec_pkcs8 + test_pem::get().certificate},
                      pem_case{"certificate_first", test_pem::get().certificate + test_pem::get().rsa_pkcs1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DecryptionSettings, ValuesStoredAsGiven) {
    installation inst;
    inst.decrypt["mode"] = 0;
    inst.decrypt["trusted"] = {"advertising", "ADVERTISING", "no_such_category"};
    inst.decrypt["targets"] = {"b.test", "a.test", "b.test"};
    obj(inst.decrypt, "ca") = {{"cache_enable", false}, {"cache_ttl", 0},
                               {"pem", inst.folders.etc + "/ca/authority.pem"}};
    inst.files["ca/authority.pem"] = test_pem::get().rsa_pkcs1 + test_pem::get().certificate;
    inst.files["myca.pem"] = std::nullopt;
    inst.write();
    const auto d = kernel::decryption_loader(inst.folders).load();
    EXPECT_EQ(d.mode, 0);
    EXPECT_EQ(d.trusted, std::uint64_t{1} << 2);
    EXPECT_THAT(d.targets, ElementsAre("a.test", "b.test"));
    EXPECT_FALSE(d.ca.cache_enable);
    EXPECT_EQ(d.ca.cache_ttl, 0);
    EXPECT_EQ(d.ca.pem, test_pem::get().rsa_pkcs1 + test_pem::get().certificate);
}

TEST(DecryptionSettings, EmptyTrustedListGivesNoMask) {
    installation inst;
    inst.decrypt["trusted"] = json::array();
    inst.write();
    EXPECT_EQ(kernel::decryption_loader(inst.folders).load().trusted, 0u);
}

TEST(AuthSettings, UsersAndLabels) {
    installation inst;
    obj(inst.auth, "local_users_list") = json::parse(R"({"cache_enable": false, "cache_ttl": 60, "users": [
        {"enable": false},
        {"enable": true, "name": "alice", "password": "first"},
        {"enable": true, "name": "alice", "password": "second"},
        {"enable": true, "name": "carol", "password": ""},
        {"enable": true, "name": "", "password": "orphan"},
        {"enable": false, "name": "dave", "password": "ignored"}]})").as_object();
    obj(inst.auth, "user_labelling") = json::parse(R"({"labels": [
        {"enable": true, "label": "bob", "ipaddr": "10.0.0.2"},
        {"enable": true, "label": "robert", "ipaddr": "10.0.0.2"},
        {"enable": true, "label": "", "ipaddr": "10.0.0.3"},
        {"enable": true, "label": "eve", "ipaddr": ""},
        {"enable": false}]})").as_object();
    inst.write();
    const auto cfg = kernel::auth_loader(inst.folders).load();
    EXPECT_FALSE(cfg.cache_enable);
    EXPECT_EQ(cfg.cache_ttl, 60);
    EXPECT_THAT(cfg.users, ElementsAre(Pair("alice", "second")));
    EXPECT_THAT(cfg.labels, ElementsAre(Pair("10.0.0.2", "robert")));
}

TEST(DirectorySettings, ValuesOfTheValidInstallation) {
    installation inst;
    inst.write();
    const auto o = ldap_loader(inst.folders).load();
    EXPECT_EQ(o.dc1.address, "dc1.example.test");
    EXPECT_EQ(o.dc2.address, "dc2.example.test");
    EXPECT_EQ(o.dc1.port, 389);
    EXPECT_EQ(o.dc2.port, 389);
    EXPECT_EQ(o.dc1.size_limit, 0);
    EXPECT_EQ(o.bind_user, "svc@example.test");
    EXPECT_EQ(o.bind_pass, test_settings::bind_password);
    EXPECT_EQ(o.base_dn, "dc=example,dc=test");
    EXPECT_EQ(o.connection_type, 0);
    EXPECT_EQ(o.search_cache_time, 28800);
}

TEST(DirectorySettings, BindTypeZeroNeedsNoAccount) {
    installation inst;
    auto& ad = obj(inst.auth, "active_directory");
    ad["bind_type"] = 0;
    ad.erase("bind_user");
    ad.erase("bind_pass");
    inst.write();
    const auto o = ldap_loader(inst.folders).load();
    EXPECT_TRUE(o.bind_user.empty());
    EXPECT_TRUE(o.bind_pass.empty());
}

class SearchTimeout : public ::testing::TestWithParam<std::pair<int, int>> {};

TEST_P(SearchTimeout, IsBoundedForBothControllers) {
    installation inst;
    obj(inst.auth, "active_directory")["search_timeout"] = GetParam().first;
    inst.write();
    const auto o = ldap_loader(inst.folders).load();
    EXPECT_EQ(o.dc1.search_timeout, GetParam().second);
    EXPECT_EQ(o.dc2.search_timeout, GetParam().second);
}

INSTANTIATE_TEST_SUITE_P(Bounds, SearchTimeout,
                         ::testing::Values(std::pair{0, 10}, std::pair{45, 45}, std::pair{60, 60}, std::pair{61, 60},
                                           std::pair{-5, 60}));

class ClientCaUser : public ::testing::TestWithParam<std::pair<int, bool>> {};

TEST_P(ClientCaUser, ChoosesCommonNameOnlyForZero) {
    installation inst;
    obj(inst.auth, "client_ca")["username"] = GetParam().first;
    inst.write();
    EXPECT_EQ(kernel::load_clientca(inst.folders).common_name, GetParam().second);
}

INSTANTIATE_TEST_SUITE_P(Values, ClientCaUser,
                         ::testing::Values(std::pair{0, true}, std::pair{1, false}, std::pair{2, false}));

TEST(ClientCa, NamedFileWithCertificateIsKept) {
    installation inst;
    obj(inst.auth, "client_ca")["pem"] = inst.folders.etc + "/authorities.pem";
    inst.files["authorities.pem"] = test_pem::get().certificate;
    inst.write();
    EXPECT_EQ(kernel::load_clientca(inst.folders).path, inst.folders.etc + "/authorities.pem");
}

TEST(ClientCa, EmptyFilePasses) {
    installation inst;
    inst.files["client_auth_ca.pem"] = "";
    inst.write();
    EXPECT_EQ(kernel::load_clientca(inst.folders).path, inst.folders.etc + "/client_auth_ca.pem");
}

TEST(PemReaders, EmptyPathsAreRefused) {
    EXPECT_THROW(
        {
            try {
                secure_proxy_pem("");
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "secure_proxy.pem - empty path to secure_proxy.pem file");
                throw;
            }
        },
        std::runtime_error);
}

}  // namespace

namespace {

TEST(CaReader, NamesTheMissingKeyOfTheCaObject) {
    installation inst;
    inst.write();
    const json::value ca = {{"cache_enable", true}, {"cache_ttl", 10}};
    try {
        kernel::load_myca(inst.folders.etc, ca);
        FAIL() << "a CA object without pem was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), inst.folders.etc + "/decrypt.json: \"ca.pem\" is missing");
    }
    const json::value named = {{"cache_enable", true}, {"cache_ttl", 10}, {"pem", ""}};
    EXPECT_EQ(kernel::load_myca(inst.folders.etc, named).cache_ttl, 10);
}

}  // namespace
