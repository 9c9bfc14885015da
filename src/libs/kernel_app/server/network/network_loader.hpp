#pragma once
// network.json with the bypass templates, decrypt.json and the authentication settings of auth.json:
// one record per enabled listener, read once at start.
#include <string>

#include "include.core/records/network_config.hpp"
#include "libs/kernel_app/folders.hpp"

namespace kernel::settings { class node; }

namespace kernel {

struct bypass_templates {
    std::string plain;
    std::string token;
};

class network_loader {
public:
    explicit network_loader(br::folders folders) : folders_(std::move(folders)) {}

    network::server_config load();
    network::auth_mode load_auth_mode();

private:
    void load_globals(network::server_config& config, const settings::node& root);
    void load_listeners(network::server_config& config, const settings::node& root);
    network::origin_config load_origin(const settings::node& value);
    bool load_listener(const settings::node& value, network::listener_config& listener);
    bool load_secure_proxy(const settings::node& value, network::listener_config& listener);
    bypass_templates load_templates();

    br::folders folders_;
};

}  // namespace kernel

// The TLS listener's PEM text; a file that yields nothing is refused.
std::string secure_proxy_pem(const std::string& path);
