#include "libs.core/auth/verifier.hpp"

namespace auth {

std::string verifier_impl::verify_label(const std::string& address) {
    std::shared_ptr<labels::verifier1> labels;
    {
        std::lock_guard lock(mutex_);
        labels = labels_;
    }
    return labels->verify(address);
}

basic::result verifier_impl::verify_basic(const std::string& payload) {
    std::shared_ptr<basic::verifier2> basic;
    {
        std::lock_guard lock(mutex_);
        basic = basic_;
    }
    return basic->verify(payload);
}

std::shared_ptr<verifier> verifier_factory::construct(const verifier_config& config) {
    auto basic = std::make_shared<basic::verifier2>(config.users, config.cache_enable, config.cache_ttl);
    auto labels = std::make_shared<labels::verifier1>(config.labels);
    return std::make_shared<verifier_impl>(std::move(basic), std::move(labels));
}

}  // namespace auth
