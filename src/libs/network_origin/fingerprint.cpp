// Keys of the verification cache.
#include <memory>
#include <stdexcept>
#include <string>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "libs/network_origin/verification.hpp"

namespace network::origin {

std::string calculate_X509_digest(X509* cert) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (cert == nullptr || X509_digest(cert, EVP_sha1(), md, &len) != 1)
        throw std::runtime_error("calculate_X509_digest: call to X509_digest failed");
    if (len != 20) throw std::runtime_error("calculate_X509_digest: 20 != len");
    std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_bin2bn(md, static_cast<int>(len), nullptr), BN_free);
    if (!bn) throw std::runtime_error("calculate_X509_digest: call to BN_bin2bn failed");
    // Upper-case hex, two digits per byte, leading zero bytes left out ("0" for zero).
    char* hex = BN_bn2hex(bn.get());
    if (hex == nullptr) throw std::runtime_error("calculate_X509_digest: call to BN_bin2bn failed");
    std::string text(hex);
    OPENSSL_free(hex);
    return text;
}

std::string cache_key(X509* cert, const std::string& host) {
    std::string key = calculate_X509_digest(cert);
    X509_NAME* subject = X509_get_subject_name(cert);
    if (subject == nullptr) throw std::runtime_error("testing_factory: call to X509_get_subject_name failed");
    char* line = X509_NAME_oneline(subject, nullptr, 0);
    if (line == nullptr) throw std::runtime_error("testing_factory: call to X509_get_subject_name failed");
    key += ' ';
    key += line;
    OPENSSL_free(line);
    key += ' ';
    key += host;
    return key;
}

}  // namespace network::origin
