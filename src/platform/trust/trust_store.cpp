#include "platform/trust/trust_store.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

namespace platform::trust {

int use_system_roots(SSL_CTX* ctx) {
    // Reads SSL_CERT_FILE / SSL_CERT_DIR at this call; a missing file or folder leaves no roots.
    return SSL_CTX_set_default_verify_paths(ctx);
}

unsigned long add_system_roots(X509_STORE* store) {
    ERR_clear_error();
    if (X509_STORE_set_default_paths(store) == 1) return 0;
    const unsigned long error = ERR_get_error();
    return error != 0 ? error : 1;
}

}  // namespace platform::trust
