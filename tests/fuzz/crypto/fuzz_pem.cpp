// Certificate PEM texts from the settings and from origins: the interception CA's file, a certificate
// to imitate, the TLS listener's key and chain, and the client-certificate authorities. The first byte
// picks the reader; any failure must be an exception, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include "libs/crypto_ca/ca.hpp"
#include "maker.hpp"

namespace {

// One authority, made once: an EC key keeps the signing of each imitation quick.
crypto::ca& authority() {
    static const auto made = test_ca::make_authority(test_ca::kind::ec);
    static const auto ca = crypto::ca_factory::construct({false, 3600}, made.key_pem, made.cert_pem);
    return *ca;
}

// The listener's set-up of its key and chain from the one PEM text.
void listener_context(const std::string& pem) {
    namespace ssl = boost::asio::ssl;
    ssl::context context(ssl::context::tls_server);
    const auto buffer = boost::asio::buffer(pem);
    context.use_private_key(buffer, ssl::context::pem);
    context.use_certificate_chain(buffer);
}

// The listener's reading of the client authorities' file.
void client_authorities(const std::string& pem) {
    static const std::string path = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string p = std::string(tmp && *tmp ? tmp : "/tmp") + "/ostrany-fuzz-pem-" + std::to_string(::getpid()) + ".pem";
        return p;
    }();
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(pem.data(), 1, pem.size(), f);
        std::fclose(f);
    }
    namespace ssl = boost::asio::ssl;
    ssl::context context(ssl::context::tls_server);
    try {
        context.load_verify_file(path);
    } catch (const std::exception&) {
    }
    if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(path.c_str())) sk_X509_NAME_pop_free(names, X509_NAME_free);
    std::remove(path.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    try {
        switch (data[0] % 4) {
            case 0: crypto::ca_factory::construct({true, 3600}, text, text); break;
            case 1: authority().imitate_pem(text); break;
            case 2: listener_context(text); break;
            default: client_authorities(text); break;
        }
    } catch (const std::exception&) {
    }
    ERR_clear_error();
    return 0;
}
