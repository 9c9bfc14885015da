#include "pem_maker.hpp"

#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace test_pem {
namespace {

using pkey_ptr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate material: ") + what);
}

template <typename Write>
std::string to_pem(Write write) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    check(bio && write(bio.get()) == 1, "PEM write");
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

std::string self_signed(EVP_PKEY* key) {
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    check(cert != nullptr, "X509_new");
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("settings test"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509_set_pubkey(cert.get(), key);
    check(X509_sign(cert.get(), key, EVP_sha256()) > 0, "X509_sign");
    return to_pem([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); });
}

material make() {
    material m;
    pkey_ptr rsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)), EVP_PKEY_free);
    pkey_ptr ec(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
    check(rsa && ec, "key generation");
    m.rsa_pkcs1 = to_pem([&](BIO* b) {
        return PEM_write_bio_PrivateKey_traditional(b, rsa.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    m.rsa_pkcs8 = to_pem([&](BIO* b) { return PEM_write_bio_PrivateKey(b, rsa.get(), nullptr, nullptr, 0, nullptr, nullptr); });
    m.ec_pkcs8 = to_pem([&](BIO* b) { return PEM_write_bio_PrivateKey(b, ec.get(), nullptr, nullptr, 0, nullptr, nullptr); });
    m.ec_sec1 = to_pem([&](BIO* b) {
        return PEM_write_bio_PrivateKey_traditional(b, ec.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    char pass[] = "test-only";
    m.encrypted_pkcs8 = to_pem([&](BIO* b) {
        return PEM_write_bio_PKCS8PrivateKey(b, ec.get(), EVP_aes_128_cbc(), pass, sizeof pass - 1, nullptr, nullptr);
    });
    m.certificate = self_signed(rsa.get());
    return m;
}

}  // namespace

const material& get() {
    static const material m = make();
    return m;
}

}  // namespace test_pem
