#include "libs/crypto_ca/library.hpp"

#include <openssl/ssl.h>

namespace crypto {

openssl_library::openssl_library() {
    // Explicit, so the library's own start-up happens here rather than on the first connection.
    OPENSSL_init_ssl(0, nullptr);
}

}  // namespace crypto
