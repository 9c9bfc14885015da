#include "libs/kernel_app/filter1.hpp"

#include <stdexcept>
#include <vector>

#include "libs.core/br/policies.hpp"
#include "libs.core/flt/engines.hpp"
#include "libs/blogic_config_factory/policy.hpp"
#include "libs/kernel_app/construct.hpp"

namespace kernel {

filter1::filter1(std::shared_ptr<flt::engines> engines, std::shared_ptr<br::policies> policies) {
    if (!engines) throw std::runtime_error("kernel::filter1 - engines are empty");
    if (!policies) throw std::runtime_error("kernel::filter1 - policies are empty");
    std::lock_guard lock(mutex_);
    engines_ = std::move(engines);
    policies_ = std::move(policies);
}

filter1::~filter1() {
    std::shared_ptr<flt::engines> engines;
    std::shared_ptr<br::policies> policies;
    {
        std::lock_guard lock(mutex_);
        engines.swap(engines_);
        policies.swap(policies_);
    }
    engines.reset();
    policies.reset();
}

std::shared_ptr<flt::engines> filter1::engines() {
    std::lock_guard lock(mutex_);
    return engines_;
}

std::shared_ptr<br::policies> filter1::policies() {
    std::lock_guard lock(mutex_);
    return policies_;
}

void filter1::set_engines(std::shared_ptr<flt::engines> engines) {
    if (!engines) throw std::runtime_error("kernel::filter1 - cannot set empty engines");
    {
        std::lock_guard lock(mutex_);
        engines_.swap(engines);
    }
    // `engines` now holds the previous bundle and goes here, outside the lock.
}

void filter1::set_policies(std::shared_ptr<br::policies> policies) {
    if (!policies) throw std::runtime_error("kernel::filter1 - cannot set empty policies");
    {
        std::lock_guard lock(mutex_);
        policies_.swap(policies);
    }
}

void filter1::set_engines_and_policies(std::shared_ptr<flt::engines> engines, std::shared_ptr<br::policies> policies) {
    if (!engines) throw std::runtime_error("kernel::filter1 - cannot set empty engines");
    if (!policies) throw std::runtime_error("kernel::filter1 - cannot set empty policies");
    {
        std::lock_guard lock(mutex_);
        engines_.swap(engines);
        policies_.swap(policies);
    }
    engines.reset();
    policies.reset();
}

}  // namespace kernel

namespace kernel_app {

namespace {

struct built {
    flt::cfg::engines_config engines_config;
    std::shared_ptr<br::policies> policies;
};

// Fresh configuration from the files, pruned to what the policies use, and the policy set built on it.
built build_configuration(const br::folders& folders, const std::shared_ptr<ldap1::domain>& domain) {
    built b;
    b.engines_config = flt::cfg::factory::load(folders.etc, folders.var);
    auto records = br::cfg::factory::construct(folders.etc, folders.var);
    prune_engines_config(b.engines_config, records);
    b.policies = br::policies_factory::construct(records, domain);
    return b;
}

}  // namespace

std::shared_ptr<br::filter> construct_filter(const br::folders& folders, std::shared_ptr<ldap1::domain> domain) {
    if (!domain) throw std::runtime_error("kernel_app::construct_filter - domain is null");
    auto b = build_configuration(folders, domain);
    auto engines = flt::engines_factory::construct(b.engines_config);
    return std::make_shared<kernel::filter1>(std::move(engines), std::move(b.policies));
}

void reload_filter(const br::folders& folders, const std::shared_ptr<br::filter>& filter,
                   const std::shared_ptr<ldap1::domain>& domain) {
    if (!filter) throw std::runtime_error("kernel_app::reload_filter - filter is null");
    if (!domain) throw std::runtime_error("kernel_app::reload_filter - domain is null");
    auto b = build_configuration(folders, domain);
    auto engines = flt::engines_factory::construct_all(b.engines_config);
    // Everything that can fail is done: the service changes only now, engines and policies together.
    filter->set_engines_and_policies(std::move(engines), std::move(b.policies));
}

}  // namespace kernel_app
