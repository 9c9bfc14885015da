#include "tests/unit/support/tls_material.hpp"

#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace ostrany::test {

namespace {

struct bio_free { void operator()(BIO* b) const { BIO_free(b); } };
struct key_free { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
struct x509_free { void operator()(X509* x) const { X509_free(x); } };
using key_ptr = std::unique_ptr<EVP_PKEY, key_free>;
using cert_ptr = std::unique_ptr<X509, x509_free>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

std::string text_of(BIO* bio) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(n));
}

std::string key_pem(EVP_PKEY* key) {
    std::unique_ptr<BIO, bio_free> bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "key pem");
    return text_of(bio.get());
}

std::string cert_pem(X509* cert) {
    std::unique_ptr<BIO, bio_free> bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_X509(bio.get(), cert) == 1, "certificate pem");
    return text_of(bio.get());
}

key_ptr read_key(const std::string& pem) {
    std::unique_ptr<BIO, bio_free> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return key_ptr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

cert_ptr read_cert(const std::string& pem) {
    std::unique_ptr<BIO, bio_free> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return cert_ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

issued make(const std::string& cn, X509* issuer, EVP_PKEY* issuer_key, bool ca, bool client) {
    key_ptr key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key");
    cert_ptr cert(X509_new());
    X509_set_version(cert.get(), 2);
    static long serial = 1;
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ++serial);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400L * 30);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509* signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    if (ca) {
        add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        add_ext(cert.get(), signer, NID_ext_key_usage, client ? "clientAuth" : "serverAuth");
        if (!client) add_ext(cert.get(), signer, NID_subject_alt_name, ("DNS:" + cn + ",IP:127.0.0.1").c_str());
    }
    check(X509_sign(cert.get(), issuer_key ? issuer_key : key.get(), EVP_sha256()) > 0, "sign");
    return {key_pem(key.get()), cert_pem(cert.get())};
}

}  // namespace

issued make_authority(const std::string& common_name) { return make(common_name, nullptr, nullptr, true, false); }

issued make_intermediate(const issued& authority, const std::string& common_name) {
    auto ca_cert = read_cert(authority.certificate);
    auto ca_key = read_key(authority.key);
    check(ca_cert && ca_key, "authority");
    return make(common_name, ca_cert.get(), ca_key.get(), true, false);
}

issued make_leaf(const issued& authority, const std::string& common_name, bool client) {
    auto ca_cert = read_cert(authority.certificate);
    auto ca_key = read_key(authority.key);
    check(ca_cert && ca_key, "authority");
    return make(common_name, ca_cert.get(), ca_key.get(), false, client);
}

}  // namespace ostrany::test
