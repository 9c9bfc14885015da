#pragma once
// Authentication and directory settings, read from auth.json at start.
// The passwords held here are secrets: nothing may write them to a log, an error text or a dump.
#include <cstdint>
#include <map>
#include <string>

namespace network {

enum class auth_mode : std::int32_t {
    none = 0,
    basic = 1,       // Basic against the local users
    labels = 2,      // the client's address names the user
    negotiate = 3,   // Kerberos or NTLM
    auth_certs = 4,  // client certificates; only the TLS listener keeps this mode
};

// Client-certificate authorities of the TLS listener.
struct cca_config {
    bool common_name = true;  // user name from the subject's common name; false: from its e-mail address
    std::string path;         // PEM file of the accepted authorities
};

}  // namespace network

namespace auth {

struct verifier_config {
    std::map<std::string, std::string> labels;  // address text as written -> user name
    std::map<std::string, std::string> users;   // user name -> stored password digest (secret)
    bool cache_enable = true;
    std::int64_t cache_ttl = 7200;  // seconds
};

}  // namespace auth

namespace ldap1 {

struct controller {
    std::string address;
    std::int64_t port = 389;
    std::int64_t search_timeout = 10;  // seconds
    std::int64_t size_limit = 0;       // 0: none; the settings reader leaves it 0
};

struct options {
    controller dc1;
    controller dc2;
    std::string bind_user;        // empty: bind as the service's own identity
    std::string bind_pass;        // secret
    std::string base_dn;
    std::int32_t connection_type = 0;  // the settings reader always sets 0
    std::string extra;            // left empty by the settings reader; the directory client's own
    std::int64_t search_cache_time = 28800;  // seconds
};

}  // namespace ldap1
