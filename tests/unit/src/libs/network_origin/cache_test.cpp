// The "certmgr" result cache and the reason texts of a chain status.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "fixture.hpp"
#include "libs/network_origin/connector1.hpp"
#include "libs/network_origin/verification.hpp"
#include "tests/unit/support/error_of.hpp"

using namespace origin_test;
using ostrany::test::error_of;
namespace origin = network::origin;

namespace {

const std::string untrusted_root_text =
    "CERT_TRUST_IS_UNTRUSTED_ROOT - the certificate or certificate chain is based on an untrusted root";

struct fake_clock {
    std::time_t now = 1000000;
    origin::cache::clock fn() {
        return [this] { return now; };
    }
};

origin::cache& cache_of(const std::shared_ptr<origin::connector>& c) {
    auto* found = origin::attached_cache(dynamic_cast<origin::connector1&>(*c).native_handle());
    if (found == nullptr) throw std::runtime_error("no cache attached");
    return *found;
}

}  // namespace

TEST(verification_cache, an_entry_past_its_lifetime_is_a_miss_but_stays_until_a_purge) {
    fake_clock clock;
    origin::cache c(100, clock.fn());
    c.store("a", 1, "");
    clock.now += 1800;
    ASSERT_TRUE(c.find("a").has_value());
    clock.now += 1;
    EXPECT_FALSE(c.find("a").has_value());
    EXPECT_EQ(c.size(), 1u) << "lookups never purge";
}

TEST(verification_cache, purges_only_after_a_store_and_at_most_every_600_seconds) {
    fake_clock clock;
    const std::time_t start = clock.now;
    origin::cache c(100, clock.fn());
    c.store("a", 1, "");  // expires start + 1800
    clock.now = start + 100;
    c.store("d", 0, "no");  // expires start + 1900
    c.purge();
    clock.now = start + 1850;
    c.store("b", 1, "");
    c.purge();  // due: removes a
    EXPECT_EQ(c.size(), 2u);
    clock.now = start + 2000;
    c.store("c", 1, "");
    c.purge();  // not due before start + 2450: d, although expired, stays
    EXPECT_EQ(c.size(), 3u);
    clock.now = start + 2450;
    c.store("e", 1, "");
    c.purge();  // due: removes d
    EXPECT_EQ(c.size(), 3u);
    EXPECT_FALSE(c.find("d").has_value());
}

TEST(verification_cache, a_full_cache_drops_the_least_recently_used_entry) {
    origin::cache c(2);
    c.store("a", 1, "");
    c.store("b", 0, "refused");
    ASSERT_TRUE(c.find("a").has_value());
    c.store("c", 1, "");
    EXPECT_EQ(c.size(), 2u);
    EXPECT_FALSE(c.find("b").has_value());
    EXPECT_TRUE(c.find("a").has_value());
    EXPECT_TRUE(c.find("c").has_value());
    c.store("a", 0, "now refused");
    const auto hit = c.find("a");
    ASSERT_TRUE(hit.has_value());
    EXPECT_EQ(hit->valid, 0);
    EXPECT_EQ(hit->reason, "now refused");
}

TEST(verification_cache, key_is_fingerprint_subject_and_host) {
    X509* cert = get().valid.cert.get();
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    ASSERT_EQ(X509_digest(cert, EVP_sha1(), md, &len), 1);
    std::string hex;
    static const char digits[] = "0123456789ABCDEF";
    for (unsigned i = 0; i < len; ++i) {
        if (hex.empty() && md[i] == 0) continue;
        hex += digits[md[i] >> 4];
        hex += digits[md[i] & 15];
    }
    EXPECT_EQ(origin::cache_key(cert, "origin.test"), hex + " /CN=origin.test origin.test");
    EXPECT_NE(origin::cache_key(cert, "origin.test"), origin::cache_key(cert, "alias.test"));
}

TEST(verification_cache, certmgr_answers_from_the_cache_per_certificate_and_host) {
    const material& m = get();
    auto connector = connector_for(origin::verify_mode_certmgr);
    origin::cache& results = cache_of(connector);
    origin_server self_signed(m.dir, m.self_signed, {});
    origin_server valid(m.dir, m.valid, {&m.intermediate});

    // A cached trust stands for a verification that would refuse ...
    results.store(origin::cache_key(m.self_signed.cert.get(), "origin.test"), 1, "");
    boost::asio::io_context io;
    EXPECT_FALSE(handshake(io, *connector, self_signed.port(), "origin.test").error);
    // ... but only for the host it was made for.
    const auto other = handshake(io, *connector, self_signed.port(), "alias.test");
    EXPECT_TRUE(other.error);
    EXPECT_EQ(other.reasons, std::vector<std::string>{"origin.test, " + untrusted_root_text});
    const auto stored = results.find(origin::cache_key(m.self_signed.cert.get(), "alias.test"));
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->valid, 0);
    EXPECT_EQ(stored->reason, "origin.test, " + untrusted_root_text);

    // A cached refusal fails the handshake again with its stored reason.
    results.store(origin::cache_key(m.valid.cert.get(), "origin.test"), 0, "refused earlier");
    const auto refused = handshake(io, *connector, valid.port(), "origin.test");
    EXPECT_TRUE(refused.error);
    EXPECT_EQ(refused.reasons, std::vector<std::string>{"refused earlier"});
}

TEST(verification_cache, certmgr_stores_each_verdict_and_winstore_none) {
    const material& m = get();
    origin_server valid(m.dir, m.valid, {&m.intermediate});
    for (std::int32_t mode : {origin::verify_mode_certmgr, origin::verify_mode_winstore}) {
        auto connector = connector_for(mode);
        boost::asio::io_context io;
        EXPECT_FALSE(handshake(io, *connector, valid.port(), "origin.test").error);
        EXPECT_FALSE(handshake(io, *connector, valid.port(), "origin.test").error);
        const auto stored = cache_of(connector).find(origin::cache_key(m.valid.cert.get(), "origin.test"));
        if (mode == origin::verify_mode_certmgr) {
            ASSERT_TRUE(stored.has_value());
            EXPECT_EQ(stored->valid, 1);
            EXPECT_EQ(cache_of(connector).size(), 1u);
        } else {
            EXPECT_EQ(cache_of(connector).size(), 0u);
        }
    }
}

TEST(trust_reasons, texts_follow_the_table_order_and_name_unknown_bits) {
    const std::string time_text =
        "CERT_TRUST_IS_NOT_TIME_VALID - this certificate or one of the certificates in the certificate chain is not time - valid";
    const std::string revocation_text =
        "CERT_TRUST_REVOCATION_STATUS_UNKNOWN - the revocation status of the certificate or one of the certificates in the certificate chain is unknown";
    const std::string offline_text =
        "CERT_TRUST_IS_OFFLINE_REVOCATION - the revocation status of the certificate or one of the certificates in the certificate chain is either offline or stale";
    const std::string partial_text = "CERT_TRUST_IS_PARTIAL_CHAIN - The certificate chain is not complete";
    const std::string basic_text =
        "CERT_TRUST_INVALID_BASIC_CONSTRAINTS - The certificate or one of the certificates in the certificate chain has a basic constraints extension, and either the certificate cannot be used to issue other certificates, or the chain path length has been exceeded.";
    const std::vector<std::pair<std::uint32_t, std::string>> rows = {
        {0x200, "map_reason: unknown dwErrorStatus of 512"},
        {0x20 | 0x40, untrusted_root_text + " | " + revocation_text},
        {0x1000000 | 0x80 | 0x1, time_text + " | " + offline_text +
                                     " | CERT_TRUST_IS_CYCLIC - one of the certificates in the chain was issued by a certification authority that the original certificate had certified"},
        {0x400 | 0x10000, partial_text + " | " + basic_text},
        {0x2 | 0x200 | 0x1, time_text + " | map_reason: unknown dwErrorStatus of 514"},
    };
    for (const auto& [status, text] : rows) EXPECT_EQ(origin::map_reason(status), text) << status;
    EXPECT_EQ(error_of([] { origin::map_reason(0); }), "map_reason - invalid CERT_TRUST_NO_ERROR status");
}

TEST(trust_reasons, every_verification_error_but_the_name_checks_has_a_chain_status) {
    EXPECT_EQ(origin::trust_status_of(X509_V_OK), 0u);
    for (int name_check : {X509_V_ERR_HOSTNAME_MISMATCH, X509_V_ERR_IP_ADDRESS_MISMATCH, X509_V_ERR_EMAIL_MISMATCH})
        EXPECT_EQ(origin::trust_status_of(name_check), 0u);
    constexpr std::uint32_t ignored = origin::trust::revocation_status_unknown | origin::trust::offline_revocation;
    for (int error = X509_V_ERR_UNSPECIFIED; error <= X509_V_ERR_EC_KEY_EXPLICIT_PARAMS; ++error) {
        if (error == X509_V_ERR_HOSTNAME_MISMATCH || error == X509_V_ERR_IP_ADDRESS_MISMATCH ||
            error == X509_V_ERR_EMAIL_MISMATCH)
            continue;
        EXPECT_NE(origin::trust_status_of(error), 0u) << error;
    }
    // Revocation problems alone never refuse: no revocation lists are fetched.
    EXPECT_NE(origin::trust_status_of(X509_V_ERR_UNABLE_TO_GET_CRL) & ignored, 0u);
}
