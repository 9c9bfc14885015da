#pragma once
// The machine's trusted root certificates. On this system they are the distribution's OpenSSL trust
// store (/etc/ssl/certs), or the file and folder named by SSL_CERT_FILE and SSL_CERT_DIR when set.
#include <openssl/types.h>

namespace platform::trust {

// Makes `ctx` verify peers against the system roots. Returns OpenSSL's result (1 on success).
int use_system_roots(SSL_CTX* ctx);

// Adds the system roots to `store`. Returns 0 on success, else OpenSSL's error code.
unsigned long add_system_roots(X509_STORE* store);

}  // namespace platform::trust
