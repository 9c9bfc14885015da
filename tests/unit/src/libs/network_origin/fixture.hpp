#pragma once
// Test material shared by the origin tests: a trusted root with an intermediate, a stranger root,
// server certificates for each case, and helpers that run one connection to completion.
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "libs/network_origin/connector.hpp"
#include "test_ca.hpp"

namespace origin_test {

struct material {
    temp_dir dir;
    certificate root, intermediate, stranger_root;
    certificate valid;          // origin.test, issued by the intermediate
    certificate wrong_name;     // other.test, issued by the intermediate
    certificate expired;        // origin.test, ended an hour ago
    certificate self_signed;    // origin.test
    certificate stranger_leaf;  // origin.test, issued by the stranger root
    certificate ip_leaf;        // 127.0.0.1 as an address entry
    certificate ip_as_name;     // 127.0.0.1 written as a DNS name entry only
    certificate wildcard;       // *.origin.test
    certificate partial_wildcard;  // w*.origin.test
    std::string trusted;        // an existing bundle file
    std::string untrusted;      // an existing folder
};

// Made once; also points SSL_CERT_FILE at the trusted root and SSL_CERT_DIR at an empty folder.
const material& get();

network::origin::connector_config config_for(std::int32_t mode);
std::shared_ptr<network::origin::connector> connector_for(std::int32_t mode);
std::shared_ptr<network::origin::connector> connector_for(const network::origin::connector_config& config);

struct handshake_result {
    boost::system::error_code error;
    std::vector<std::string> reasons;
    std::shared_ptr<network::origin::sconn> conn;
};

// Connects to 127.0.0.1:port and runs the TLS handshake with `name` as server name.
handshake_result handshake(boost::asio::io_context& io, network::origin::connector& connector,
                           unsigned short port, const std::string& name);

// Sends an HTTP/1.0 GET over the connection and reads the answer to its end.
std::string fetch(boost::asio::io_context& io, network::origin::conn& conn);

}  // namespace origin_test
