#pragma once
// Owning pointers over the OpenSSL objects the authority builds, and the one way it fails.
#include <memory>
#include <stdexcept>
#include <string>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace crypto::ossl {

template <auto Free>
struct deleter {
    template <typename T>
    void operator()(T* p) const { Free(p); }
};

using bio = std::unique_ptr<BIO, deleter<BIO_free_all>>;
using bignum = std::unique_ptr<BIGNUM, deleter<BN_free>>;
using x509 = std::unique_ptr<X509, deleter<X509_free>>;
using name = std::unique_ptr<X509_NAME, deleter<X509_NAME_free>>;
using extension = std::unique_ptr<X509_EXTENSION, deleter<X509_EXTENSION_free>>;
using general_names = std::unique_ptr<GENERAL_NAMES, deleter<GENERAL_NAMES_free>>;
using general_name = std::unique_ptr<GENERAL_NAME, deleter<GENERAL_NAME_free>>;
using akid = std::unique_ptr<AUTHORITY_KEYID, deleter<AUTHORITY_KEYID_free>>;
using asn1_time = std::unique_ptr<ASN1_TIME, deleter<ASN1_TIME_free>>;
using pkey = std::unique_ptr<EVP_PKEY, deleter<EVP_PKEY_free>>;

// The library's error queue is per thread: leave nothing behind for the next caller on this thread.
[[noreturn]] inline void fail(const std::string& text) {
    ERR_clear_error();
    throw std::runtime_error(text);
}

}  // namespace crypto::ossl
