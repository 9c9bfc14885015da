#include "libs/kernel_app/server/network/network_loader.hpp"

#include <stdexcept>

#include <spdlog/spdlog.h>

#include "include.core/utility/json/json.hpp"
#include "libs/kernel_app/server/ca/ca_loader.hpp"
#include "libs/kernel_app/server/decryption/decryption_loader.hpp"
#include "libs/kernel_app/server/settings.hpp"

namespace {

// Counts are taken unsigned, so a negative setting lands on the upper bound.
std::uint64_t as_count(std::int32_t n) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(n)); }

}  // namespace

namespace kernel {

network::server_config network_loader::load() {
    const auto file = settings::load(folders_.etc, "network.json");
    const auto root = file.root();

    network::server_config config;
    load_globals(config, root);
    load_listeners(config, root);
    return config;
}

void network_loader::load_globals(network::server_config& config, const settings::node& root) {
    const auto threads = as_count(root.at("threads").int32());
    config.threads = threads == 0 ? 1 : (threads > 64 ? 64 : threads);

    const auto debugging = root.at("debugging");
    const auto flags = debugging.at("flags").int32();
    config.debugging.flags = (flags >= 1 && flags <= 3) ? flags : 0;
    config.debugging.includes = debugging.at("includes").string_set();
    config.debugging.excludes = debugging.at("excludes").string_set();
}

void network_loader::load_listeners(network::server_config& config, const settings::node& root) {
    const auto origin = load_origin(root.at("origin"));
    const auto templates = load_templates();
    const auto decryption = decryption_loader(folders_).load();
    const auto mode = load_auth_mode();
    const std::string temp = settings::join(folders_.var, "temp");

    auto complete = [&](network::listener_config& l) {
        l.decryption = decryption;
        l.debugging = config.debugging;
        l.origin = origin;
        l.bypass_plain = templates.plain;
        l.bypass_token = templates.token;
        l.temp_dir = temp;
    };

    network::listener_config plain;
    if (load_listener(root.at("plain_proxy"), plain)) {
        plain.type = 0;
        // Client certificates exist only on TLS connections: the plain port cannot ask for them.
        plain.auth = mode == network::auth_mode::auth_certs ? network::auth_mode::none : mode;
        if (mode == network::auth_mode::auth_certs)
            spdlog::warn("network_loader - client certificate authentication applies to the secure proxy only, "
                         "the plain proxy on {}:{} serves its clients without authentication",
                         plain.address, plain.port);
        complete(plain);
        config.listeners.push_back(std::move(plain));
    }

    network::listener_config secure;
    if (load_secure_proxy(root.at("secure_proxy"), secure)) {
        secure.auth = mode;
        secure.client_ca = load_clientca(folders_);
        complete(secure);
        config.listeners.push_back(std::move(secure));
    }

    if (config.listeners.empty())
        throw std::runtime_error(
            "cfg::load_network - no network listeners are configured, at least one listener must be enabled in the "
            "Admin UI/Proxy Settings/Network");
}

network::origin_config network_loader::load_origin(const settings::node& value) {
    network::origin_config origin;
    const auto parallel_n = as_count(value.at("parallel_n").int32());
    origin.cipher_list = value.at("cipher_list").string();
    origin.cipher_suits = value.at("cipher_suits").string();
    origin.verify = value.at("verify").string();
    origin.min_proto = value.at("min_proto").string();
    origin.keep_alive = value.at("keep_alive").boolean();
    origin.allow_legacy = value.at("allow_legacy").boolean();

    origin.trusted_bundle = settings::join(folders_.var, "spool/ccadb/ccadb.pem");
    origin.intermediates = settings::join(folders_.var, "spool/ccadb_intermediate");
    origin.parallel_n = static_cast<std::int64_t>(parallel_n > 8 ? 8 : parallel_n);

    if (origin.allow_legacy)
        spdlog::warn("network_loader - origin allow_legacy is set: legacy TLS renegotiation with origin servers is "
                     "allowed, which leaves those connections open to renegotiation attacks");
    return origin;
}

bool network_loader::load_listener(const settings::node& value, network::listener_config& listener) {
    if (!value.at("enable").boolean()) return false;  // a disabled listener needs no other key
    listener.address = value.at("address").string();
    listener.port = value.at("port").string();
    return true;
}

bool network_loader::load_secure_proxy(const settings::node& value, network::listener_config& listener) {
    if (!load_listener(value, listener)) return false;
    listener.type = 1;
    auto path = value.at("certificate").string();
    if (path.empty()) path = settings::join(folders_.etc, "secure_proxy.pem");
    auto text = secure_proxy_pem(path);

    // Any kind of private key marker passes; the listener's TLS set-up parses the blocks.
    if (text.find("PRIVATE KEY-----") == std::string::npos)
        throw std::runtime_error("load_listener - secure proxy certificate does not contain private key");
    if (text.find("CERTIFICATE-----") == std::string::npos)
        throw std::runtime_error("load_listener - secure proxy certificate does not contain certificate");
    listener.certificate = std::move(text);
    return true;
}

bypass_templates network_loader::load_templates() {
    bypass_templates t;
    t.plain = load_file(settings::join(folders_.etc, "templates/bypass/plain.html"));
    t.token = load_file(settings::join(folders_.etc, "templates/bypass/token.html"));
    return t;
}

network::auth_mode network_loader::load_auth_mode() {
    const auto file = settings::load(folders_.etc, "auth.json");
    const auto node = file.root().at("mode");
    const auto mode = node.int32();
    if (mode < 0 || mode > 4) node.refuse("auth_loader::load_mode - auth mode is unexpected");
    return static_cast<network::auth_mode>(mode);
}

}  // namespace kernel

std::string secure_proxy_pem(const std::string& path) {
    if (path.empty()) throw std::runtime_error("secure_proxy.pem - empty path to secure_proxy.pem file");
    auto text = kernel::settings::read_text(path, "secure_proxy.pem");
    if (text.empty())
        kernel::settings::refuse_file(path, "secure_proxy.pem - empty file:" + path +
                                                ", please check if the NETWORK SERVICE has the access rights to read "
                                                "that file");
    return text;
}
