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

std::optional<basic::result> verifier_impl::verify_basic_quickly(const std::string& payload) {
    std::shared_ptr<basic::verifier2> basic;
    {
        std::lock_guard lock(mutex_);
        basic = basic_;
    }
    return basic->verify_quickly(payload);
}

std::shared_ptr<negotiate::verifier> verifier_impl::negotiate_verifier() {
    const auto current = [this] {
        std::lock_guard lock(mutex_);
        return negotiate_;
    };
    auto shared = current();
    if (!shared) {
        // Acquired at the first exchange, not at start: a proxy without Negotiate needs no keytab. A
        // failure is not kept, so the next exchange tries again.
        std::lock_guard acquiring(acquiring_);
        shared = current();
        if (!shared) {
            shared = negotiate::credentials::acquire();
            std::lock_guard lock(mutex_);
            negotiate_ = shared;
        }
    }
    return negotiate::verifier_factory::construct(std::move(shared));
}

std::shared_ptr<verifier> verifier_factory::construct(const verifier_config& config) {
    auto basic = std::make_shared<basic::verifier2>(config.users, config.cache_enable, config.cache_ttl);
    auto labels = std::make_shared<labels::verifier1>(config.labels);
    return std::make_shared<verifier_impl>(std::move(basic), std::move(labels));
}

}  // namespace auth
