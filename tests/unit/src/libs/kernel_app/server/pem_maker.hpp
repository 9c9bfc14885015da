#pragma once
// Keys and certificates made at test time, in the PEM forms the settings files may hold.
#include <string>

namespace test_pem {

struct material {
    std::string rsa_pkcs1;      // -----BEGIN RSA PRIVATE KEY-----
    std::string rsa_pkcs8;      // -----BEGIN PRIVATE KEY----- (RSA inside)
    std::string ec_pkcs8;       // -----BEGIN PRIVATE KEY----- (EC inside)
    std::string ec_sec1;        // -----BEGIN EC PRIVATE KEY-----
    std::string encrypted_pkcs8;  // -----BEGIN ENCRYPTED PRIVATE KEY-----
    std::string certificate;    // self-signed, for the RSA key
};

// Made once per process.
const material& get();

}  // namespace test_pem
