#include <algorithm>
#include <stdexcept>

#include "include.core/records/proxy_error.hpp"
#include "libs/crypto_ca/ca.hpp"
#include "libs/network_listener/listeners.hpp"
#include "libs/network_origin/connector.hpp"

namespace network {

void listener_factory::check_services(const services& bundle) {
    if (!bundle.openssl) throw OSTRANY_PROXY_ERROR("openssl is null");
    if (!bundle.filter) throw OSTRANY_PROXY_ERROR("filter is null");
    if (!bundle.history) throw OSTRANY_PROXY_ERROR("history is null");
    if (!bundle.resolver) throw OSTRANY_PROXY_ERROR("resolver is null");
    if (!bundle.limiter) throw OSTRANY_PROXY_ERROR("limiter is null");
    if (!bundle.throttler) throw OSTRANY_PROXY_ERROR("throttler is null");
    if (!bundle.authenticator) throw OSTRANY_PROXY_ERROR("authenticator is null");
    if (!bundle.workers) throw OSTRANY_PROXY_ERROR("workers is null");
    if (!bundle.lookups) throw OSTRANY_PROXY_ERROR("lookups is null");
}

std::shared_ptr<listener> listener_factory::construct(std::shared_ptr<boost::asio::io_context> ios,
                                                      const listener_config& settings, const services& bundle) {
    if (!ios) throw OSTRANY_PROXY_ERROR("ios is null");
    check_services(bundle);
    switch (settings.type) {
    case 0: {
        auto l = std::make_shared<plain_listener>(std::move(ios), settings, bundle);
        std::lock_guard lock(l->lock());
        l->accept();
        return l;
    }
    case 1:
        return std::make_shared<secure_listener>(std::move(ios), settings, bundle);
    default:
        throw OSTRANY_PROXY_ERROR("unacceptable listener type is specified (not explicit_http or explicit_https)");
    }
}

int origin_verify_mode(const std::string& verify) {
    if (verify == "certmgr") return 4;
    if (verify == "winstore") return 3;
    if (verify == "ccadb") return 1;
    throw std::runtime_error("unknown or invalid origin verify mode: " + verify);
}

services1 services1_factory::construct(const listener_config& settings, const services& bundle) {
    services1 s;
    static_cast<services&>(s) = bundle;
    const auto& ca = settings.decryption.ca;
    // One file holds the authority's certificate and key.
    s.ca = crypto::ca_factory::construct(
        crypto::ca::cache_settings{ca.cache_enable, static_cast<std::uint64_t>(std::max<std::int64_t>(ca.cache_ttl, 0))},
        ca.pem, ca.pem);
    network::origin::connector_config c;
    c.origin_verification_mode = origin_verify_mode(settings.origin.verify);
    c.trusted = settings.origin.trusted_bundle;
    c.untrusted = settings.origin.intermediates;
    c.cipher_list = settings.origin.cipher_list;
    c.cipher_suites = settings.origin.cipher_suits;
    c.min_proto = settings.origin.min_proto;
    c.allow_legacy = settings.origin.allow_legacy;
    s.connector = network::origin::connector_factory::construct(bundle.openssl, c);
    s.settings = settings;
    s.shared_settings = std::make_shared<const listener_config>(settings);
    return s;
}

}  // namespace network
