#pragma once
// A complete shared service bundle for listener and server tests, built from the real factories.
#include <memory>
#include <string>

#include "include.core/records/services.hpp"
#include "libs.core/auth/verifier.hpp"
#include "libs.core/br/filter.hpp"
#include "libs/crypto_ca/library.hpp"
#include "libs/history/collector.hpp"
#include "libs/network_server/limiter.hpp"
#include "libs/network_server/lookups.hpp"
#include "libs/network_server/resolver.hpp"
#include "libs/network_session/responder.hpp"
#include "libs/workers/pool.hpp"

namespace ostrany::test {

// A filter service without policies or engines: the sessions fall back to their defaults.
class empty_filter final : public br::filter {
public:
    std::shared_ptr<const br::generation> current() override { return nullptr; }
    std::shared_ptr<flt::engines> engines() override { return nullptr; }
    std::shared_ptr<br::policies> policies() override { return nullptr; }
    void set_engines(std::shared_ptr<flt::engines>) override {}
    void set_policies(std::shared_ptr<br::policies>) override {}
    void set_engines_and_policies(std::shared_ptr<flt::engines>, std::shared_ptr<br::policies>) override {}
};

inline network::services service_bundle(const std::string& log_folder) {
    network::services s;
    s.openssl = std::make_shared<crypto::openssl_library>();
    s.authenticator = auth::verifier_factory::construct({});
    s.filter = std::make_shared<empty_filter>();
    s.responder = network::responder_factory::construct("/nonexistent/etc");
    s.history = history::collector_factory::construct(log_folder);
    s.resolver = network::resolver_factory::instance({});
    s.limiter = network::limiter_factory::instance({});
    s.throttler = network::throttler_factory::instance({});
    s.workers = workers::make_pool(workers::settings{});
    s.lookups = network::name_lookups_factory::construct();
    return s;
}

}  // namespace ostrany::test
