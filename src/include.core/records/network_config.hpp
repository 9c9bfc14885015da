#pragma once
// Network settings of the proxy: threads, session debugging, origin TLS and one record per listener.
// A listener's certificate text and its decryption CA hold private keys: never log or dump them.
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "include.core/records/auth_config.hpp"
#include "include.core/records/decryption_config.hpp"

namespace network {

struct debug_options {
    std::int32_t flags = 0;  // 0 (no debug file), 1, 2 or 3
    std::set<std::string> includes;
    std::set<std::string> excludes;
};

struct origin_config {
    std::int64_t parallel_n = 2;   // origin addresses connected to at once, at most 8
    std::string trusted_bundle;    // <var>/spool/ccadb/ccadb.pem
    std::string verify;            // origin verification mode text
    std::string intermediates;     // <var>/spool/ccadb_intermediate
    std::string cipher_list;       // TLS 1.2 ciphers
    std::string cipher_suits;      // TLS 1.3 suites
    std::string min_proto;
    bool keep_alive = true;
    bool allow_legacy = false;     // legacy renegotiation with origins
};

// One listening address of the proxy, as configured.
struct listening_address {
    std::string address;
    std::string port;
};

struct listener_config {
    std::int32_t type = 0;  // 0 plain proxy listener (explicit_http), 1 TLS proxy listener (explicit_https)
    auth_mode auth = auth_mode::none;
    std::string address = "0.0.0.0";
    std::string port = "8080";
    std::string certificate;  // TLS listener: whole PEM text, certificate and private key (secret)
    cca_config client_ca;
    origin_config origin;
    debug_options debugging;
    std::string temp_dir;  // <var>/temp, where sessions write debug files
    network::decryption decryption;
    std::string bypass_plain;  // text of templates/bypass/plain.html
    std::string bypass_token;  // text of templates/bypass/token.html
    // Every listener of the server, this one included (set by the server; may be null): requests the
    // proxy would forward to itself are refused.
    std::shared_ptr<const std::vector<listening_address>> listening;
    // Set by the server: one thread runs the I/O context, so a connection's handlers need no strand.
    bool single_thread = false;
};

class server_config {
public:
    std::vector<listener_config> listeners;  // the plain listener first when both are enabled
    std::uint64_t threads = 1;               // 1 to 64
    debug_options debugging;
};

}  // namespace network
