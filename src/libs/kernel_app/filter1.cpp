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
    replace(std::move(engines), std::move(policies), true, true);
}

filter1::~filter1() {
    std::shared_ptr<const br::generation> last;
    {
        std::lock_guard lock(mutex_);
        last.swap(current_);
    }
    last.reset();
}

std::shared_ptr<const br::generation> filter1::current() {
    std::lock_guard lock(mutex_);
    return current_;
}

std::shared_ptr<flt::engines> filter1::engines() {
    const auto g = current();
    return g ? g->engines : nullptr;
}

std::shared_ptr<br::policies> filter1::policies() {
    const auto g = current();
    return g ? g->policies : nullptr;
}

void filter1::replace(std::shared_ptr<flt::engines> engines, std::shared_ptr<br::policies> policies,
                      bool engines_given, bool policies_given) {
    std::shared_ptr<const br::generation> previous;
    {
        std::lock_guard lock(mutex_);
        auto next = std::make_shared<br::generation>();
        next->number = ++last_number_;
        next->engines = engines_given ? std::move(engines) : (current_ ? current_->engines : nullptr);
        next->policies = policies_given ? std::move(policies) : (current_ ? current_->policies : nullptr);
        previous = std::move(current_);
        current_ = std::move(next);
    }
    // The previous generation goes here, outside the lock (unless a transaction still holds it).
    previous.reset();
}

void filter1::set_engines(std::shared_ptr<flt::engines> engines) {
    if (!engines) throw std::runtime_error("kernel::filter1 - cannot set empty engines");
    replace(std::move(engines), nullptr, true, false);
}

void filter1::set_policies(std::shared_ptr<br::policies> policies) {
    if (!policies) throw std::runtime_error("kernel::filter1 - cannot set empty policies");
    replace(nullptr, std::move(policies), false, true);
}

void filter1::set_engines_and_policies(std::shared_ptr<flt::engines> engines, std::shared_ptr<br::policies> policies) {
    if (!engines) throw std::runtime_error("kernel::filter1 - cannot set empty engines");
    if (!policies) throw std::runtime_error("kernel::filter1 - cannot set empty policies");
    replace(std::move(engines), std::move(policies), true, true);
}

}  // namespace kernel

namespace kernel_app {

namespace {

struct built {
    flt::cfg::engines_config engines_config;
    std::shared_ptr<br::policies> policies;
};

// Fresh configuration from the files, pruned to what the policies use, and the policy set built on it.
// The full load (a creation of the filtering services) also says which named lists have no data.
built build_configuration(const br::folders& folders, const std::shared_ptr<ldap1::domain>& domain,
                          bool full = false) {
    built b;
    b.engines_config = flt::cfg::factory::load(folders.etc, folders.var);
    auto records = br::cfg::factory::construct(folders.etc, folders.var);
    if (full) warn_lists_without_data(b.engines_config, records);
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

void load_filter_configuration(const br::folders& folders, const std::shared_ptr<ldap1::domain>& domain) {
    (void)build_configuration(folders, domain);
}

void reload_filter(const br::folders& folders, const std::shared_ptr<br::filter>& filter,
                   const std::shared_ptr<ldap1::domain>& domain) {
    if (!filter) throw std::runtime_error("kernel_app::reload_filter - filter is null");
    if (!domain) throw std::runtime_error("kernel_app::reload_filter - domain is null");
    auto b = build_configuration(folders, domain, true);
    auto engines = flt::engines_factory::construct_all(b.engines_config);
    // Everything that can fail is done: the service changes only now, engines and policies together.
    filter->set_engines_and_policies(std::move(engines), std::move(b.policies));
}

}  // namespace kernel_app
