// Site certificates per second on one core, cold (built) and cached, for an RSA-2048 and an EC P-256 CA.
// The peer is plain OpenSSL doing the least any certificate-imitating proxy must do: build and sign one
// certificate with the origin's subject and alternative names (cold); take the origin certificate's
// SHA-1 fingerprint (imitation cached); look the two texts up in a plain map (fake cached).
// Prints ours/peer; asserts nothing.
#include <sched.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "libs/crypto_ca/ca.hpp"

namespace {

using clock_type = std::chrono::steady_clock;

double per_second(const std::function<void(long)>& op, double seconds = 1.0) {
    op(0);  // warm up
    long n = 0;
    const auto start = clock_type::now();
    auto until = start + std::chrono::duration<double>(seconds);
    while (clock_type::now() < until) {
        for (int i = 0; i < 16; ++i) op(++n);
    }
    const double elapsed = std::chrono::duration<double>(clock_type::now() - start).count();
    return static_cast<double>(n) / elapsed;
}

X509* make_cert(const char* subject_cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, bool ca,
                const char* san) {
    X509* cert = X509_new();
    X509_set_version(cert, X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Bench"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(subject_cn), -1, -1, 0);
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 300L * 86400);
    X509_set_pubkey(cert, key);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
    auto add = [&](int nid, const char* value) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    };
    add(NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    add(NID_subject_key_identifier, "hash");
    if (!ca) {
        add(NID_key_usage, "critical,digitalSignature,keyEncipherment");
        add(NID_ext_key_usage, "serverAuth,clientAuth");
        add(NID_subject_alt_name, san);
        add(NID_authority_key_identifier, "keyid:always");
    }
    X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256());
    return cert;
}

std::string pem(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    std::string s(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    return s;
}

std::string pem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    std::string s(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    return s;
}

// The peer's cold path: one certificate with the origin's subject and SAN, signed by the CA key.
void peer_build(X509* origin, X509* ca_cert, EVP_PKEY* ca_key, EVP_PKEY* leaf) {
    X509* cert = X509_new();
    X509_set_version(cert, X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 99);
    X509_set_issuer_name(cert, X509_get_subject_name(ca_cert));
    X509_set_subject_name(cert, X509_get_subject_name(origin));
    X509_gmtime_adj(X509_getm_notBefore(cert), -86400);
    X509_gmtime_adj(X509_getm_notAfter(cert), 397L * 86400);
    X509_set_pubkey(cert, leaf);
    X509_add_ext(cert, X509_get_ext(origin, X509_get_ext_by_NID(origin, NID_subject_alt_name, -1)), -1);
    X509_sign(cert, ca_key, EVP_sha256());
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    BIO_free(bio);
    X509_free(cert);
}

void report(const char* what, double ours, double peer) {
    std::printf("%-34s ours %10.0f/s   peer %10.0f/s   ours/peer %.2f\n", what, ours, peer, ours / peer);
}

}  // namespace

int main() {
    // One core: the authority serialises its work, so one core is what one listener gets.
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu() < 0 ? 0 : sched_getcpu(), &one);
    sched_setaffinity(0, sizeof one, &one);

    EVP_PKEY* origin_key = EVP_EC_gen("P-256");
    X509* origin_issuer = make_cert("Origin Issuer", origin_key, nullptr, nullptr, true, nullptr);
    X509* origin = make_cert("www.origin.test", origin_key, origin_issuer, origin_key, false,
                             "DNS:www.origin.test,DNS:origin.test");
    EVP_PKEY* leaf = EVP_EC_gen("P-256");
    const crypto::x509_ptr shared_origin = crypto::share(X509_dup(origin));

    struct kind {
        const char* name;
        EVP_PKEY* key;
    };
    for (const kind& k : {kind{"RSA-2048 CA", EVP_RSA_gen(2048)}, kind{"EC P-256 CA", EVP_EC_gen("P-256")}}) {
        X509* ca_cert = make_cert("Bench CA", k.key, nullptr, nullptr, true, nullptr);
        const std::string text = pem(k.key) + pem(ca_cert);
        std::printf("== %s, one core\n", k.name);

        auto cold = crypto::ca_factory::construct({false, 3600}, text, text);
        auto warm = crypto::ca_factory::construct({true, 3600}, text, text);
        const double peer_cold = per_second([&](long) { peer_build(origin, ca_cert, k.key, leaf); });
        report("imitate, built (cache off)", per_second([&](long) { cold->imitate(shared_origin); }), peer_cold);
        report("fake, built (new host each)", per_second([&](long i) {
                   warm->fake("h" + std::to_string(i) + ".bench.test");
               }), peer_cold);

        const double peer_hit = per_second([&](long) {
            unsigned char md[EVP_MAX_MD_SIZE];
            unsigned len = 0;
            unsigned char* der = nullptr;
            const int size = i2d_X509(shared_origin.get(), &der);
            EVP_Digest(der, static_cast<std::size_t>(size), md, &len, EVP_sha1(), nullptr);
            OPENSSL_free(der);
        });
        warm->imitate(shared_origin);
        report("imitate, cached", per_second([&](long) { warm->imitate(shared_origin); }), peer_hit);
        const auto faked = warm->fake("same.bench.test");
        std::map<std::string, crypto::ca::result> plain{{"same.bench.test", faked}};
        const double peer_map = per_second([&](long) {
            crypto::ca::result copy = plain.find("same.bench.test")->second;
            if (copy.cert.empty()) std::abort();
        });
        report("fake, cached", per_second([&](long) { warm->fake("same.bench.test"); }), peer_map);
        X509_free(ca_cert);
        EVP_PKEY_free(k.key);
    }
    X509_free(origin);
    X509_free(origin_issuer);
    EVP_PKEY_free(origin_key);
    EVP_PKEY_free(leaf);
    return 0;
}
