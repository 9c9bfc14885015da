#pragma once
// Authorities and origin certificates made at test time.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace test_ca {

using key_ptr = std::shared_ptr<EVP_PKEY>;
using cert_ptr = std::shared_ptr<X509>;

enum class kind { rsa, ec, ed25519 };

key_ptr make_key(kind k);

struct cert_spec {
    std::string subject = "/CN=test";        // slash form, e.g. "/C=DE/O=Example/CN=example.test"
    long not_before = -3600;                 // seconds from now
    long not_after = 3650L * 24 * 3600;
    std::vector<std::pair<int, std::string>> extensions;  // NID and configuration value, in this order
    long serial = 1;
};

// Signed by `issuer_key` under `issuer` (self-signed when issuer is null); `key` is the subject key.
cert_ptr make_cert(const cert_spec& spec, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key);

struct authority {
    key_ptr key;
    cert_ptr cert;
    std::string key_pem;
    std::string cert_pem;
    std::string pem() const { return key_pem + cert_pem; }  // the CA file layout: key, then certificate
};

// A CA certificate with basic constraints CA:TRUE and, unless told otherwise, a subject key identifier.
authority make_authority(kind k, bool with_ski = true, long not_after = 3650L * 24 * 3600,
                         const std::string& subject = "/C=DE/O=Ostrany Test/CN=Ostrany Test CA");

std::string pem_of(X509* cert);
std::string pem_of(EVP_PKEY* key);
cert_ptr read_cert(const std::string& pem);
key_ptr read_key(const std::string& pem);

// The verification error text for `cert` against `ca` as an SSL server for `host`; "" when it verifies.
std::string verify(X509* cert, X509* ca, const std::string& host);

// Helpers to read a built certificate.
std::string extension_text(X509* cert, int nid);  // printed value, "" when absent
bool extension_critical(X509* cert, int nid);
std::vector<int> extension_nids(X509* cert);
std::string subject_of(X509* cert);
std::string issuer_of(X509* cert);
std::string serial_hex(X509* cert);
int serial_bits(X509* cert);
std::int64_t epoch_of(const ASN1_TIME* t);

}  // namespace test_ca
