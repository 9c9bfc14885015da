#include <stdexcept>

#include "include.core/records/proxy_error.hpp"
#include "libs/network_listener/listeners.hpp"

namespace network {

void listener_factory::check_services(const services& bundle) {
    if (!bundle.openssl) throw OSTRANY_PROXY_ERROR("openssl is null");
    if (!bundle.filter) throw OSTRANY_PROXY_ERROR("filter is null");
    if (!bundle.history) throw OSTRANY_PROXY_ERROR("history is null");
    if (!bundle.resolver) throw OSTRANY_PROXY_ERROR("resolver is null");
    if (!bundle.limiter) throw OSTRANY_PROXY_ERROR("limiter is null");
    if (!bundle.throttler) throw OSTRANY_PROXY_ERROR("throttler is null");
    if (!bundle.authenticator) throw OSTRANY_PROXY_ERROR("authenticator is null");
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
    // Provisional: the certification authority and the origin connector are built here from the
    // listener's CA record and origin settings once their libraries exist; the verify text is
    // refused now so a bad setting fails at start as it will then.
    (void)origin_verify_mode(settings.origin.verify);
    s.settings = settings;
    return s;
}

}  // namespace network
