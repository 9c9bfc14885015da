#include "maker.hpp"

#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

namespace test_ca {

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        ERR_print_errors_fp(stderr);
        throw std::runtime_error(std::string("test certificate maker: ") + what);
    }
}

X509_NAME* parse_name(const std::string& slash) {
    X509_NAME* name = X509_NAME_new();
    std::size_t at = 1;
    while (at < slash.size()) {
        std::size_t next = slash.find('/', at);
        if (next == std::string::npos) next = slash.size();
        const std::string part = slash.substr(at, next - at);
        const auto eq = part.find('=');
        check(eq != std::string::npos, "name part");
        check(X509_NAME_add_entry_by_txt(name, part.substr(0, eq).c_str(), MBSTRING_UTF8,
                                         reinterpret_cast<const unsigned char*>(part.c_str() + eq + 1), -1, -1, 0) == 1,
              "name entry");
        at = next + 1;
    }
    return name;
}

std::string bio_text(BIO* bio) {
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    std::string s(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    return s;
}

}  // namespace

key_ptr make_key(kind k) {
    EVP_PKEY* key = nullptr;
    switch (k) {
        case kind::rsa: key = EVP_RSA_gen(2048); break;
        case kind::ec: key = EVP_EC_gen("P-256"); break;
        case kind::ed25519: key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"); break;
    }
    check(key != nullptr, "key generation");
    return key_ptr(key, EVP_PKEY_free);
}

cert_ptr make_cert(const cert_spec& spec, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key) {
    X509* cert = X509_new();
    X509_set_version(cert, X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), spec.serial);
    X509_NAME* subject = parse_name(spec.subject);
    X509_set_subject_name(cert, subject);
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : subject);
    X509_NAME_free(subject);
    X509_gmtime_adj(X509_getm_notBefore(cert), spec.not_before);
    X509_gmtime_adj(X509_getm_notAfter(cert), spec.not_after);
    X509_set_pubkey(cert, key);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
    for (const auto& [nid, value] : spec.extensions) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
        check(ext != nullptr, "extension");
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }
    EVP_PKEY* signer = issuer_key ? issuer_key : key;
    const EVP_MD* md = EVP_PKEY_get_base_id(signer) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
    check(X509_sign(cert, signer, md) > 0, "sign");
    return cert_ptr(cert, X509_free);
}

authority make_authority(kind k, bool with_ski, long not_after, const std::string& subject) {
    authority a;
    a.key = make_key(k);
    cert_spec spec;
    spec.subject = subject;
    spec.not_after = not_after;
    spec.serial = 4242;
    spec.extensions.push_back({NID_basic_constraints, "critical,CA:TRUE"});
    spec.extensions.push_back({NID_key_usage, "critical,keyCertSign,cRLSign"});
    if (with_ski) spec.extensions.push_back({NID_subject_key_identifier, "hash"});
    a.cert = make_cert(spec, a.key.get(), nullptr, nullptr);
    a.key_pem = pem_of(a.key.get());
    a.cert_pem = pem_of(a.cert.get());
    return a;
}

std::string pem_of(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    return bio_text(bio);
}

std::string pem_of(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    return bio_text(bio);
}

cert_ptr read_cert(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    check(cert != nullptr, "read certificate");
    return cert_ptr(cert, X509_free);
}

key_ptr read_key(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    check(key != nullptr, "read key");
    return key_ptr(key, EVP_PKEY_free);
}

std::string verify(X509* cert, X509* ca, const std::string& host) {
    X509_STORE* store = X509_STORE_new();
    X509_STORE_add_cert(store, ca);
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, cert, nullptr);
    X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
    if (!host.empty()) X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    const int ok = X509_verify_cert(ctx);
    std::string error = ok == 1 ? "" : X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    ERR_clear_error();
    return error;
}

std::string extension_text(X509* cert, int nid) {
    const int at = X509_get_ext_by_NID(cert, nid, -1);
    if (at < 0) return "";
    BIO* bio = BIO_new(BIO_s_mem());
    X509V3_EXT_print(bio, X509_get_ext(cert, at), 0, 0);
    return bio_text(bio);
}

bool extension_critical(X509* cert, int nid) {
    const int at = X509_get_ext_by_NID(cert, nid, -1);
    return at >= 0 && X509_EXTENSION_get_critical(X509_get_ext(cert, at)) == 1;
}

std::vector<int> extension_nids(X509* cert) {
    std::vector<int> nids;
    for (int i = 0; i < X509_get_ext_count(cert); ++i)
        nids.push_back(OBJ_obj2nid(X509_EXTENSION_get_object(X509_get_ext(cert, i))));
    return nids;
}

namespace {
std::string oneline(X509_NAME* name) {
    char* s = X509_NAME_oneline(name, nullptr, 0);
    std::string r(s);
    OPENSSL_free(s);
    return r;
}
}  // namespace

std::string subject_of(X509* cert) { return oneline(X509_get_subject_name(cert)); }
std::string issuer_of(X509* cert) { return oneline(X509_get_issuer_name(cert)); }

std::string serial_hex(X509* cert) {
    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
    char* hex = BN_bn2hex(bn);
    std::string r(hex);
    OPENSSL_free(hex);
    BN_free(bn);
    return r;
}

int serial_bits(X509* cert) {
    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
    const int bits = BN_num_bits(bn);
    BN_free(bn);
    return bits;
}

std::int64_t epoch_of(const ASN1_TIME* t) {
    struct tm tm {};
    ASN1_TIME_to_tm(t, &tm);
    return static_cast<std::int64_t>(timegm(&tm));
}

}  // namespace test_ca
