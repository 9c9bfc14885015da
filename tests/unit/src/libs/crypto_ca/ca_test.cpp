#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "libs/crypto_ca/ca.hpp"
#include "libs/crypto_ca/counters.hpp"
#include "maker.hpp"
#include "tests/unit/support/error_of.hpp"

namespace {

using ostrany::test::error_of;
using test_ca::kind;

constexpr std::int64_t day = 86400;

std::int64_t real_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Authorities are slow to make: one of each kind per process.
const test_ca::authority& authority(kind k) {
    static const test_ca::authority rsa = test_ca::make_authority(kind::rsa);
    static const test_ca::authority ec = test_ca::make_authority(kind::ec);
    return k == kind::rsa ? rsa : ec;
}

// A clock the test moves; starts at the real time so that certificates verify now.
struct clock_hand {
    std::shared_ptr<std::atomic<std::int64_t>> now = std::make_shared<std::atomic<std::int64_t>>(real_now());
    crypto::wall_clock clock() const {
        auto n = now;
        return [n] { return n->load(); };
    }
    void advance(std::int64_t s) const { *now += s; }
};

std::shared_ptr<crypto::ca> make_ca(const test_ca::authority& a, const clock_hand& hand, bool cache = true,
                                    std::uint64_t ttl = 3600) {
    return crypto::ca_factory::construct({cache, ttl}, a.pem(), a.pem(), hand.clock());
}

// The origin's own chain: a throw-away issuer with a subject key identifier.
struct origin_issuer {
    test_ca::key_ptr key = test_ca::make_key(kind::ec);
    test_ca::cert_ptr cert = [this] {
        test_ca::cert_spec spec;
        spec.subject = "/O=Origin Issuer/CN=Origin Issuing CA";
        spec.extensions = {{NID_basic_constraints, "critical,CA:TRUE"}, {NID_subject_key_identifier, "hash"}};
        return test_ca::make_cert(spec, key.get(), nullptr, nullptr);
    }();
};

const origin_issuer& issuer() {
    static const origin_issuer i;
    return i;
}

test_ca::cert_spec spec(std::string subject, std::vector<std::pair<int, std::string>> extensions = {}) {
    test_ca::cert_spec s;
    s.subject = std::move(subject);
    s.extensions = std::move(extensions);
    return s;
}

test_ca::cert_ptr make_origin(test_ca::cert_spec spec) {
    static const test_ca::key_ptr key = test_ca::make_key(kind::ec);
    return test_ca::make_cert(spec, key.get(), issuer().cert.get(), issuer().key.get());
}

class AuthorityOfEveryKind : public ::testing::TestWithParam<kind> {};
INSTANTIATE_TEST_SUITE_P(Keys, AuthorityOfEveryKind, ::testing::Values(kind::rsa, kind::ec),
                         [](const auto& info) { return info.param == kind::rsa ? "Rsa" : "Ec"; });

TEST_P(AuthorityOfEveryKind, FakedCertificateNamesTheHostAndVerifiesUnderTheCa) {
    const auto& a = authority(GetParam());
    clock_hand hand;
    auto ca = make_ca(a, hand);
    const auto made = ca->fake("intranet");
    EXPECT_FALSE(made.cached);
    auto cert = test_ca::read_cert(made.cert);

    EXPECT_EQ(test_ca::subject_of(cert.get()), "/CN=intranet");
    EXPECT_EQ(test_ca::issuer_of(cert.get()), test_ca::subject_of(a.cert.get()));
    EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);
    EXPECT_EQ(test_ca::extension_text(cert.get(), NID_subject_alt_name), "DNS:intranet");
    EXPECT_FALSE(test_ca::extension_critical(cert.get(), NID_subject_alt_name));
    EXPECT_EQ(test_ca::extension_text(cert.get(), NID_basic_constraints), "CA:FALSE");
    EXPECT_TRUE(test_ca::extension_critical(cert.get(), NID_basic_constraints));
    EXPECT_EQ(test_ca::extension_text(cert.get(), NID_ext_key_usage), "TLS Web Server Authentication");
    EXPECT_EQ(X509_get_signature_nid(cert.get()),
              GetParam() == kind::rsa ? NID_sha256WithRSAEncryption : NID_ecdsa_with_SHA256);
    EXPECT_EQ(test_ca::verify(cert.get(), a.cert.get(), "intranet"), "");
    EXPECT_NE(test_ca::verify(cert.get(), a.cert.get(), "other.test"), "");
}

TEST_P(AuthorityOfEveryKind, SiteCertificatesShareOneLeafKeyThatIsNotTheCaKey) {
    const auto& a = authority(GetParam());
    clock_hand hand;
    auto ca = make_ca(a, hand);
    const auto faked = ca->fake("one.test");
    const auto other = ca->fake("two.test");
    const auto imitated = ca->imitate(make_origin(spec("/CN=three.test")));
    EXPECT_EQ(faked.key, other.key);
    EXPECT_EQ(faked.key, imitated.key);
    EXPECT_EQ(faked.key.find("ENCRYPTED"), std::string::npos);

    auto key = test_ca::read_key(faked.key);
    EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_EC);
    char group[64] = {};
    EVP_PKEY_get_utf8_string_param(key.get(), "group", group, sizeof group, nullptr);
    EXPECT_STREQ(group, "prime256v1");
    for (const auto* r : {&faked, &imitated}) {
        auto cert = test_ca::read_cert(r->cert);
        EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
        EXPECT_NE(EVP_PKEY_eq(X509_get0_pubkey(cert.get()), a.key.get()), 1);
    }
    // Another authority made from the same CA file has a key pair of its own.
    auto second = make_ca(a, hand);
    EXPECT_NE(second->fake("one.test").key, faked.key);
}

TEST_P(AuthorityOfEveryKind, FakedSerialIsTheSameForAHostWhateverTheAuthorityObject) {
    const auto& a = authority(GetParam());
    clock_hand hand;
    auto first = make_ca(a, hand);
    auto second = make_ca(a, hand);
    auto one = test_ca::read_cert(first->fake("intranet").cert);
    auto again = test_ca::read_cert(second->fake("intranet").cert);
    auto other = test_ca::read_cert(first->fake("intranet2").cert);
    EXPECT_EQ(test_ca::serial_hex(one.get()), test_ca::serial_hex(again.get()));
    EXPECT_NE(test_ca::serial_hex(one.get()), test_ca::serial_hex(other.get()));
    EXPECT_LE(test_ca::serial_bits(one.get()), 159);

    // SHA-1 of the CA's public key bits plus SHA-1 of the name CN=intranet, kept to 159 bits.
    unsigned char md[20];
    unsigned len = 0;
    ASSERT_EQ(X509_pubkey_digest(a.cert.get(), EVP_sha1(), md, &len), 1);
    BIGNUM* sum = BN_bin2bn(md, 20, nullptr);
    X509_NAME* name = X509_NAME_new();
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("intranet"), -1, -1, 0);
    ASSERT_EQ(X509_NAME_digest(name, EVP_sha1(), md, &len), 1);
    BIGNUM* part = BN_bin2bn(md, 20, nullptr);
    BN_add(sum, sum, part);
    BN_mask_bits(sum, 159);
    char* hex = BN_bn2hex(sum);
    EXPECT_EQ(test_ca::serial_hex(one.get()), hex);
    OPENSSL_free(hex);
    BN_free(part);
    BN_free(sum);
    X509_NAME_free(name);
}

TEST_P(AuthorityOfEveryKind, ImitationCopiesTheOriginIdentityAndVerifiesUnderTheCa) {
    const auto& a = authority(GetParam());
    clock_hand hand;
    auto ca = make_ca(a, hand);
    auto origin = make_origin(spec("/C=DE/O=Example Origin/CN=www.example.test", {{NID_subject_key_identifier, "hash"},
                                              {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                                              {NID_crl_distribution_points, "URI:http://crl.example.test/c.crl"},
                                              {NID_subject_alt_name, "DNS:www.example.test,DNS:example.test"},
                                              {NID_ext_key_usage, "serverAuth,clientAuth"},
                                              {NID_authority_key_identifier, "keyid:always"},
                                              {NID_basic_constraints, "critical,CA:FALSE"}}));
    const auto made = ca->imitate(origin);
    auto cert = test_ca::read_cert(made.cert);

    EXPECT_EQ(test_ca::subject_of(cert.get()), "/C=DE/O=Example Origin/CN=www.example.test");
    EXPECT_EQ(test_ca::issuer_of(cert.get()), test_ca::subject_of(a.cert.get()));
    EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);
    // The carried kinds in the origin's order; the subject key identifier and CRL points are dropped.
    EXPECT_EQ(test_ca::extension_nids(cert.get()),
              (std::vector<int>{NID_key_usage, NID_subject_alt_name, NID_ext_key_usage, NID_authority_key_identifier,
                                NID_basic_constraints}));
    EXPECT_EQ(test_ca::extension_text(cert.get(), NID_key_usage), "Digital Signature, Key Encipherment");
    EXPECT_TRUE(test_ca::extension_critical(cert.get(), NID_key_usage));
    EXPECT_EQ(test_ca::extension_text(cert.get(), NID_subject_alt_name), "DNS:www.example.test, DNS:example.test");
    EXPECT_EQ(test_ca::extension_text(cert.get(), NID_ext_key_usage),
              "TLS Web Server Authentication, TLS Web Client Authentication");
    EXPECT_EQ(test_ca::extension_text(cert.get(), NID_basic_constraints), "CA:FALSE");
    // The authority key identifier names the CA, not the origin's issuer.
    const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(a.cert.get());
    const ASN1_OCTET_STRING* akid = X509_get0_authority_key_id(cert.get());
    ASSERT_NE(akid, nullptr);
    EXPECT_EQ(ASN1_OCTET_STRING_cmp(ski, akid), 0);
    EXPECT_EQ(test_ca::verify(cert.get(), a.cert.get(), "example.test"), "");
    EXPECT_LE(test_ca::serial_bits(cert.get()), 159);
}

TEST_P(AuthorityOfEveryKind, ValidityRunsFromADayAgoToTheEarlierOfCaEndAndThirteenMonths) {
    clock_hand hand;
    const std::int64_t now = hand.now->load();
    const auto long_ca = &authority(GetParam());
    auto short_ca = test_ca::make_authority(GetParam(), true, 30 * day);
    for (const auto& [a, expected_after] :
         std::vector<std::pair<const test_ca::authority*, std::int64_t>>{{long_ca, now + 397 * day}, {&short_ca, -1}}) {
        auto ca = make_ca(*a, hand);
        // The origin's own validity plays no part.
        auto origin = [] {
            auto s = spec("/CN=valid.test");
            s.not_before = 100 * day;
            s.not_after = 5000 * day;
            return make_origin(s);
        }();
        for (const std::string& pem : {ca->fake("valid.test").cert, ca->imitate(origin).cert}) {
            auto cert = test_ca::read_cert(pem);
            EXPECT_EQ(test_ca::epoch_of(X509_get0_notBefore(cert.get())), now - day);
            const std::int64_t after = expected_after < 0 ? test_ca::epoch_of(X509_get0_notAfter(a->cert.get()))
                                                          : expected_after;
            EXPECT_EQ(test_ca::epoch_of(X509_get0_notAfter(cert.get())), after);
        }
    }
}

TEST(Authority, ImitationSerialIsTheDigestOfTheSameCertificateWithSerialZero) {
    // RSA signatures are deterministic, so the first build can be redone here.
    const auto& a = authority(kind::rsa);
    clock_hand hand;
    auto ca = make_ca(a, hand);
    auto made = test_ca::read_cert(
        ca->imitate(make_origin(spec("/CN=serial.test", {{NID_subject_alt_name, "DNS:serial.test"}})))
            .cert);

    test_ca::cert_ptr first(X509_dup(made.get()), X509_free);
    ASN1_INTEGER_set(X509_get_serialNumber(first.get()), 0);
    ASSERT_GT(X509_sign(first.get(), a.key.get(), EVP_sha256()), 0);
    unsigned char* der = nullptr;
    const int size = i2d_X509(first.get(), &der);
    unsigned char md[20];
    unsigned len = 0;
    EVP_Digest(der, static_cast<std::size_t>(size), md, &len, EVP_sha1(), nullptr);
    OPENSSL_free(der);
    BIGNUM* serial = BN_bin2bn(md, 20, nullptr);
    BN_clear_bit(serial, 159);
    char* hex = BN_bn2hex(serial);
    EXPECT_EQ(test_ca::serial_hex(made.get()), hex);
    OPENSSL_free(hex);
    BN_free(serial);
    EXPECT_LE(test_ca::serial_bits(made.get()), 159);
}

// Rebuilt with the clock standing still: an RSA authority repeats the certificate byte for byte; an
// EC authority's signatures are random, and so are its serials, which two rebuilds never share (a
// browser refuses two different certificates with one issuer and serial).
TEST(Authority, RebuiltImitationRepeatsOnlyWhereTheSignatureRepeats) {
    auto origin = make_origin(spec("/CN=again.test", {{NID_subject_alt_name, "DNS:again.test"}}));
    for (const kind k : {kind::rsa, kind::ec}) {
        SCOPED_TRACE(k == kind::rsa ? "rsa" : "ec");
        clock_hand hand;
        auto ca = make_ca(authority(k), hand, false);
        std::vector<std::string> certs, serials;
        for (int i = 0; i < 6; ++i) {
            certs.push_back(ca->imitate(origin).cert);
            auto cert = test_ca::read_cert(certs.back());
            serials.push_back(test_ca::serial_hex(cert.get()));
            EXPECT_LE(test_ca::serial_bits(cert.get()), 159);
            EXPECT_EQ(test_ca::verify(cert.get(), authority(k).cert.get(), "again.test"), "");
        }
        std::sort(serials.begin(), serials.end());
        const auto distinct = std::unique(serials.begin(), serials.end()) - serials.begin();
        if (k == kind::rsa) {
            EXPECT_EQ(distinct, 1);
            EXPECT_EQ(std::count(certs.begin(), certs.end(), certs.front()), 6);
        } else {
            EXPECT_EQ(distinct, 6);
        }
    }
}

TEST(Authority, ImitationAddsWhatASiteCertificateNeedsWhenTheOriginLacksIt) {
    clock_hand hand;
    auto ca = make_ca(authority(kind::ec), hand);
    struct row {
        const char* name;
        test_ca::cert_spec origin;
        std::string san;
        std::string eku;
        std::string verify_host;  // "" skips
    };
    const std::vector<row> rows = {
        {"only key identifier and CRL points",
         spec("/O=Legacy/CN=legacy.test", {{NID_subject_key_identifier, "hash"}, {NID_crl_distribution_points, "URI:http://crl.test/x"}}),
         "DNS:legacy.test", "TLS Web Server Authentication", "legacy.test"},
        {"no extensions, address in the common name", spec("/CN=192.0.2.7"), "IP Address:192.0.2.7",
         "TLS Web Server Authentication", ""},
        {"origin claims to be an authority",
         spec("/CN=ca-like.test", {{NID_basic_constraints, "critical,CA:TRUE"}, {NID_subject_alt_name, "DNS:ca-like.test"}}),
         "DNS:ca-like.test", "TLS Web Server Authentication", "ca-like.test"},
        {"common name that is no host name", spec("/O=Org/CN=Some Device"), "", "TLS Web Server Authentication",
         ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto cert = test_ca::read_cert(ca->imitate(make_origin(r.origin)).cert);
        EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);
        EXPECT_EQ(test_ca::extension_text(cert.get(), NID_basic_constraints), "CA:FALSE");
        EXPECT_EQ(test_ca::extension_text(cert.get(), NID_subject_alt_name), r.san);
        EXPECT_EQ(test_ca::extension_text(cert.get(), NID_ext_key_usage), r.eku);
        EXPECT_EQ(test_ca::extension_text(cert.get(), NID_subject_key_identifier), "");
        EXPECT_EQ(test_ca::extension_text(cert.get(), NID_crl_distribution_points), "");
        if (!r.verify_host.empty()) {
            EXPECT_EQ(test_ca::verify(cert.get(), authority(kind::ec).cert.get(), r.verify_host), "");
        }
    }
}

TEST(Authority, AuthorityKeyIdentifierIsRebuiltForTheCa) {
    clock_hand hand;
    const auto& a = authority(kind::rsa);
    auto ca = make_ca(a, hand);
    struct row {
        const char* origin_akid;
        bool keyid;
        bool issuer;
    };
    for (const auto& r : {row{"keyid:always", true, false}, row{"issuer:always", false, true},
                          row{"keyid:always,issuer:always", true, true}}) {
        SCOPED_TRACE(r.origin_akid);
        auto cert = test_ca::read_cert(
            ca->imitate(make_origin(spec("/CN=akid.test", {{NID_authority_key_identifier, r.origin_akid}})))
                .cert);
        auto* akid = static_cast<AUTHORITY_KEYID*>(X509_get_ext_d2i(cert.get(), NID_authority_key_identifier, nullptr, nullptr));
        ASSERT_NE(akid, nullptr);
        EXPECT_FALSE(test_ca::extension_critical(cert.get(), NID_authority_key_identifier));
        EXPECT_EQ(akid->keyid != nullptr, r.keyid);
        if (akid->keyid) {
            EXPECT_EQ(ASN1_OCTET_STRING_cmp(akid->keyid, X509_get0_subject_key_id(a.cert.get())), 0);
        }
        EXPECT_EQ(akid->issuer != nullptr, r.issuer);
        if (akid->issuer) {
            ASSERT_EQ(sk_GENERAL_NAME_num(akid->issuer), 1);
            GENERAL_NAME* g = sk_GENERAL_NAME_value(akid->issuer, 0);
            ASSERT_EQ(g->type, GEN_DIRNAME);
            EXPECT_EQ(X509_NAME_cmp(g->d.dirn, X509_get_issuer_name(a.cert.get())), 0);
            EXPECT_EQ(ASN1_INTEGER_cmp(akid->serial, X509_get0_serialNumber(a.cert.get())), 0);
        }
        AUTHORITY_KEYID_free(akid);
        EXPECT_EQ(test_ca::verify(cert.get(), a.cert.get(), ""), "");
    }
}

TEST(Authority, KeyIdentifierWantedFromACaWithoutOneFailsAndTheAuthorityStaysUsable) {
    clock_hand hand;
    auto no_ski = test_ca::make_authority(kind::ec, false);
    auto ca = make_ca(no_ski, hand);
    auto bad = make_origin(spec("/CN=keyid.test", {{NID_authority_key_identifier, "keyid:always"}}));
    EXPECT_EQ(error_of([&] { ca->imitate(bad); }),
              "copy_authority_key_identifier: get_subject_key_identifier_value failed for rcert_.get()ca");
    // Nothing was cached: the same origin fails again rather than returning a half-built entry.
    EXPECT_NE(error_of([&] { ca->imitate(bad); }), "");
    auto good = ca->imitate(make_origin(spec("/CN=fine.test")));
    EXPECT_FALSE(good.cached);
    EXPECT_EQ(test_ca::verify(test_ca::read_cert(good.cert).get(), no_ski.cert.get(), "fine.test"), "");
}

TEST(Authority, FakedHostIsOneEntryWhateverItsText) {
    clock_hand hand;
    const auto& a = authority(kind::ec);
    auto ca = make_ca(a, hand);
    struct row {
        std::string host;
        std::string san;
        std::string verify_host;
    };
    const std::vector<row> rows = {
        {"127.0.0.1", "IP Address:127.0.0.1", ""},
        {"2001:db8::1", "IP Address:2001:DB8:0:0:0:0:0:1", ""},
        // Configuration syntax in a host name stays part of the one DNS entry.
        {"a.test,DNS:evil.test", "DNS:a.test,DNS:evil.test", ""},
        {"xn--mnchen-3ya.test", "DNS:xn--mnchen-3ya.test", "xn--mnchen-3ya.test"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.host);
        auto cert = test_ca::read_cert(ca->fake(r.host).cert);
        EXPECT_EQ(test_ca::extension_text(cert.get(), NID_subject_alt_name), r.san);
        GENERAL_NAMES* names =
            static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr));
        EXPECT_EQ(sk_GENERAL_NAME_num(names), 1);
        GENERAL_NAMES_free(names);
        if (!r.verify_host.empty()) {
            EXPECT_EQ(test_ca::verify(cert.get(), a.cert.get(), r.verify_host), "");
        }
    }
    auto ip = test_ca::read_cert(ca->fake("127.0.0.1").cert);
    X509_STORE* store = X509_STORE_new();
    X509_STORE_add_cert(store, a.cert.get());
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, ip.get(), nullptr);
    X509_VERIFY_PARAM_set1_ip_asc(X509_STORE_CTX_get0_param(ctx), "127.0.0.1");
    EXPECT_EQ(X509_verify_cert(ctx), 1);
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
}

TEST(Authority, FakeCacheKeepsAHostFiveMinutes) {
    clock_hand hand;
    auto ca = make_ca(authority(kind::ec), hand, false);  // the imitation setting does not govern it
    const auto first = ca->fake("intranet");
    hand.advance(300);
    const auto hit = ca->fake("intranet");
    EXPECT_TRUE(hit.cached);
    EXPECT_EQ(hit.cert, first.cert);
    EXPECT_EQ(hit.key, first.key);
    hand.advance(1);
    const auto rebuilt = ca->fake("intranet");
    EXPECT_FALSE(rebuilt.cached);
    EXPECT_EQ(test_ca::serial_hex(test_ca::read_cert(rebuilt.cert).get()),
              test_ca::serial_hex(test_ca::read_cert(first.cert).get()));
    // The host name is the key as given.
    EXPECT_FALSE(ca->fake("INTRANET").cached);
}

TEST(Authority, ImitationCacheFollowsItsSettings) {
    auto origin = make_origin(spec("/CN=cached.test", {{NID_subject_alt_name, "DNS:cached.test"}}));
    const auto& a = authority(kind::ec);
    {
        clock_hand hand;
        auto ca = make_ca(a, hand, true, 3600);
        const auto first = ca->imitate(origin);
        hand.advance(3600);
        const auto hit = ca->imitate(test_ca::read_cert(test_ca::pem_of(origin.get())));  // same certificate, new object
        EXPECT_TRUE(hit.cached);
        EXPECT_EQ(hit.cert, first.cert);
        hand.advance(1);
        EXPECT_FALSE(ca->imitate(origin).cached);
        // Another certificate with the same subject is another entry.
        EXPECT_FALSE(ca->imitate([] {
            auto s = spec("/CN=cached.test");
            s.serial = 2;
            return make_origin(s);
        }()).cached);
    }
    {
        clock_hand hand;
        auto ca = make_ca(a, hand, false, 3600);
        for (int i = 0; i < 3; ++i) EXPECT_FALSE(ca->imitate(origin).cached);
    }
    {
        clock_hand hand;
        auto ca = make_ca(a, hand, true, 0);
        ca->imitate(origin);
        EXPECT_TRUE(ca->imitate(origin).cached);
        hand.advance(1);
        EXPECT_FALSE(ca->imitate(origin).cached);
    }
}

TEST(Authority, CachedImitationOnlyLooksUpAndFollowsTheCache) {
    auto origin = make_origin(spec("/CN=lookup.test", {{NID_subject_alt_name, "DNS:lookup.test"}}));
    const auto& a = authority(kind::ec);
    {
        clock_hand hand;
        auto ca = make_ca(a, hand, true, 60);
        EXPECT_FALSE(ca->cached_imitation(origin));
        EXPECT_FALSE(ca->cached_imitation(origin));  // a miss builds nothing
        EXPECT_FALSE(ca->imitate(origin).cached);
        const auto built = ca->imitate(origin);
        const auto hit = ca->cached_imitation(test_ca::read_cert(test_ca::pem_of(origin.get())));
        ASSERT_TRUE(hit);
        EXPECT_TRUE(hit->cached);
        EXPECT_EQ(hit->cert, built.cert);
        EXPECT_EQ(hit->key, built.key);
        EXPECT_FALSE(ca->cached_imitation(nullptr));
        hand.advance(61);
        EXPECT_FALSE(ca->cached_imitation(origin));
    }
    {
        clock_hand hand;
        auto ca = make_ca(a, hand, false, 3600);
        ca->imitate(origin);
        EXPECT_FALSE(ca->cached_imitation(origin));
    }
}

struct recorder : crypto::counters::sink {
    std::mutex m;
    std::vector<std::string> events;
    void note(std::string e) {
        std::lock_guard g(m);
        events.push_back(std::move(e));
    }
    void certificate_imitated(std::chrono::microseconds) override { note("imitated"); }
    void certificate_faked(std::chrono::microseconds) override { note("faked"); }
    void cache_size(std::uint32_t n) override { note("cache " + std::to_string(n)); }
    void faked_cache_size(std::uint32_t n) override { note("faked cache " + std::to_string(n)); }
};

TEST(Authority, CountersReportBuiltCertificatesAndCacheSizes) {
    auto rec = std::make_shared<recorder>();
    crypto::counters::install(rec);
    clock_hand hand;
    auto origin = make_origin(spec("/CN=count.test"));
    {
        auto ca = make_ca(authority(kind::ec), hand);
        ca->fake("a.test");
        ca->fake("a.test");
        ca->fake("b.test");
        ca->imitate(origin);
        ca->imitate(origin);
        auto off = make_ca(authority(kind::ec), hand, false);
        off->imitate(origin);
    }
    crypto::counters::install(nullptr);
    EXPECT_EQ(rec->events, (std::vector<std::string>{"faked cache 1", "faked", "faked cache 2", "faked", "cache 1",
                                                     "imitated", "imitated"}));
}

TEST(Authority, ConstructionRefusesBrokenInput) {
    const auto& a = authority(kind::rsa);
    const auto& other = authority(kind::ec);
    const std::string garbage_cert = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
    auto encrypted = [&] {
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_PKCS8PrivateKey(bio, a.key.get(), EVP_aes_128_cbc(), nullptr, 0, nullptr,
                                      const_cast<char*>("secret"));
        char* data = nullptr;
        const long len = BIO_get_mem_data(bio, &data);
        std::string s(data, static_cast<std::size_t>(len));
        BIO_free(bio);
        return s;
    }();
    const auto ed = test_ca::make_key(kind::ed25519);
    test_ca::cert_spec ed_spec;
    ed_spec.subject = "/CN=Ed CA";
    const auto ed_cert = test_ca::make_cert(ed_spec, ed.get(), nullptr, nullptr);
    struct row {
        std::string key, cert, error;
    };
    const std::vector<row> rows = {
        {a.key_pem, "CERTIFICAT", "the provided certificate is not encoded in PEM (no CERTIFICATE substring found): "},
        {a.key_pem, a.key_pem, "the provided certificate is not encoded in PEM (no CERTIFICATE substring found): "},
        {"PRIVATE KE", a.cert_pem, "the provided private key is not encoded in PEM (no PRIVATE KEY substring found): "},
        {a.cert_pem, a.cert_pem, "the provided private key is not encoded in PEM (no PRIVATE KEY substring found): "},
        {a.key_pem, "no certificate in here: CERTIFICATE", "cannot create X509 certificate from PEM: "},
        {a.key_pem, garbage_cert, "cannot create X509 certificate from PEM: "},
        {"-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", a.cert_pem, "cannot create private key from PEM: "},
        {encrypted, a.cert_pem, "cannot create private key from PEM: "},
        {other.key_pem, a.cert_pem, "the provided private key does not belong to the provided certificate"},
        {test_ca::pem_of(ed.get()), test_ca::pem_of(ed_cert.get()), "the provided private key is neither an RSA nor an EC key"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(error_of([&] { crypto::ca_factory::construct({true, 3600}, r.key, r.cert); }), r.error);
    }
    // The certificate may come first or after the key in one text.
    EXPECT_NO_THROW(crypto::ca_factory::construct({true, 3600}, a.cert_pem + a.key_pem, a.cert_pem + a.key_pem));
}

TEST(Authority, OperationsRefuseBrokenInput) {
    clock_hand hand;
    auto ca = make_ca(authority(kind::ec), hand);
    EXPECT_EQ(error_of([&] { ca->fake(""); }), "ca::fake - domain is empty");
    EXPECT_EQ(error_of([&] { ca->imitate(nullptr); }), "ca::imitate - cert is null");
    const std::string no_marker = "-----BEGIN X-----\nAAAA\n-----END X-----\n";
    EXPECT_EQ(error_of([&] { ca->imitate_pem(no_marker); }),
              "the provided certificate is not encoded in PEM (no CERTIFICATE substring found): " + no_marker);
    EXPECT_EQ(error_of([&] { ca->imitate_pem("CERTIFICAT"); }),
              "the provided certificate is not encoded in PEM (no CERTIFICATE substring found): CERTIFICAT");
    const std::string broken = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
    EXPECT_EQ(error_of([&] { ca->imitate_pem(broken); }), "cannot create X509 certificate from PEM: " + broken);
    // A host name too long for a common name fails without breaking the authority.
    EXPECT_NE(error_of([&] { ca->fake(std::string(70, 'a') + ".test"); }), "");
    EXPECT_FALSE(ca->fake("after.test").cached);

    auto origin = make_origin(spec("/CN=pem.test"));
    const auto by_pem = ca->imitate_pem(test_ca::pem_of(origin.get()));
    EXPECT_FALSE(by_pem.cached);
    EXPECT_TRUE(ca->imitate(origin).cached);
}

}  // namespace

namespace {

// Runs `each(i)` on `n` threads released together.
template <typename Each>
void at_once(int n, Each each) {
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i)
        threads.emplace_back([&, i] {
            ++ready;
            while (ready.load() < n) std::this_thread::yield();
            each(i);
        });
    for (auto& t : threads) t.join();
}

}  // namespace

// Builds run without the authority's lock, so the same certificate asked for by many callers at once
// must still be built once: the others take the first caller's result.
TEST(Authority, ManyCallersOfOneCertificateShareOneBuild) {
    auto rec = std::make_shared<recorder>();
    crypto::counters::install(rec);
    clock_hand hand;
    auto ca = make_ca(authority(kind::rsa), hand);
    auto origin = make_origin(spec("/CN=burst.test"));
    constexpr int n = 16;
    std::vector<crypto::ica::result> imitated(n), faked(n);
    at_once(n, [&](int i) {
        imitated[static_cast<std::size_t>(i)] = ca->imitate(origin);
        faked[static_cast<std::size_t>(i)] = ca->fake("burst.test");
    });
    crypto::counters::install(nullptr);
    for (int i = 1; i < n; ++i) {
        EXPECT_EQ(imitated[static_cast<std::size_t>(i)].cert, imitated[0].cert);
        EXPECT_EQ(faked[static_cast<std::size_t>(i)].cert, faked[0].cert);
    }
    std::lock_guard g(rec->m);
    EXPECT_EQ(std::count(rec->events.begin(), rec->events.end(), "imitated"), 1);
    EXPECT_EQ(std::count(rec->events.begin(), rec->events.end(), "faked"), 1);
}

TEST(Authority, CallersOfDifferentCertificatesBuildTheirOwnAtOnce) {
    clock_hand hand;
    auto ca = make_ca(authority(kind::ec), hand);
    constexpr int n = 12;
    std::vector<crypto::ica::result> made(n);
    std::vector<test_ca::cert_ptr> origins;
    for (int i = 0; i < n; ++i) origins.push_back(make_origin(spec("/CN=host" + std::to_string(i) + ".test")));
    at_once(n, [&](int i) {
        made[static_cast<std::size_t>(i)] = i % 2 ? ca->imitate(origins[static_cast<std::size_t>(i)])
                                                  : ca->fake("host" + std::to_string(i) + ".test");
    });
    for (int i = 0; i < n; ++i) {
        const auto& m = made[static_cast<std::size_t>(i)];
        EXPECT_FALSE(m.cached);
        auto cert = test_ca::read_cert(m.cert);
        ASSERT_TRUE(cert);
        EXPECT_EQ(test_ca::subject_of(cert.get()), "/CN=host" + std::to_string(i) + ".test");
        // Every one is cached once built.
        EXPECT_TRUE((i % 2 ? ca->imitate(origins[static_cast<std::size_t>(i)]) : ca->fake("host" + std::to_string(i) + ".test")).cached);
    }
}

// A failed build leaves nothing behind: the next caller of the same key builds (and fails) again.
TEST(Authority, AFailedBuildIsNotSharedWithLaterCallers) {
    clock_hand hand;
    auto ca = make_ca(authority(kind::ec), hand);
    const std::string too_long = std::string(70, 'a') + ".test";
    at_once(4, [&](int) { EXPECT_NE(error_of([&] { ca->fake(too_long); }), ""); });
    EXPECT_NE(error_of([&] { ca->fake(too_long); }), "");
}
