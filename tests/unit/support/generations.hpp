#pragma once
// A filter service for tests that publishes generations on demand, and policy sets built from records
// with the real factory.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "libs.core/br/filter.hpp"
#include "libs.core/br/policies.hpp"
#include "libs.core/flt/engines.hpp"
#include "libs.core/ldap/library.hpp"

namespace ostrany::test {

class generations_filter final : public br::filter {
public:
    // Makes the next generation current and answers it.
    std::shared_ptr<const br::generation> publish(std::shared_ptr<br::policies> policies,
                                                  std::shared_ptr<flt::engines> engines = nullptr) {
        auto g = std::make_shared<br::generation>();
        g->engines = engines ? std::move(engines) : std::make_shared<flt::engines>();
        g->policies = std::move(policies);
        std::lock_guard lock(mutex_);
        g->number = ++last_;
        current_ = g;
        return g;
    }
    std::shared_ptr<const br::generation> current() override {
        std::lock_guard lock(mutex_);
        return current_;
    }
    std::shared_ptr<flt::engines> engines() override {
        const auto g = current();
        return g ? g->engines : nullptr;
    }
    std::shared_ptr<br::policies> policies() override {
        const auto g = current();
        return g ? g->policies : nullptr;
    }
    void set_engines(std::shared_ptr<flt::engines> e) override { publish(policies(), std::move(e)); }
    void set_policies(std::shared_ptr<br::policies> p) override { publish(std::move(p), engines()); }
    void set_engines_and_policies(std::shared_ptr<flt::engines> e, std::shared_ptr<br::policies> p) override {
        publish(std::move(p), std::move(e));
    }

private:
    std::mutex mutex_;
    std::shared_ptr<const br::generation> current_;
    std::uint64_t last_ = 0;
};

// A policy record that filters nothing, with members given by the caller.
inline br::cfg::policy policy_record(const std::string& name, std::int64_t priority = 0) {
    br::cfg::policy p;
    p.name = name;
    p.enabled = true;
    p.priority = priority;
    p.skip_filter = true;
    return p;
}

inline std::shared_ptr<br::policies> policy_set(std::vector<br::cfg::policy> records,
                                                std::shared_ptr<ldap1::domain> domain = nullptr) {
    if (!domain) domain = std::make_shared<ldap1::domain>(ldap1::options{});
    return br::policies_factory::construct(records, std::move(domain));
}

}  // namespace ostrany::test
