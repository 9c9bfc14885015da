#include "libs/network_server/resolver.hpp"

namespace network {

namespace {

// Provisional: keeps the settings; look-ups come with the DNS cache work.
class resolver1 final : public resolver {
public:
    explicit resolver1(resolver_settings s) : settings_(s) {}

private:
    resolver_settings settings_;
};

}  // namespace

std::shared_ptr<resolver> resolver_factory::instance(const resolver_settings& settings) {
    return std::make_shared<resolver1>(settings);
}

}  // namespace network
