#include "libs.core/br/policies.hpp"

#include <stdexcept>

#include "libs.core/br/compiled_policy.hpp"

namespace br {

namespace {

// Provisional: keeps the records and the one named exactly "default", built once; selection comes with
// the policy set.
class policies1 final : public policies {
public:
    policies1(std::vector<cfg::policy> records, std::shared_ptr<ldap1::domain> domain)
        : records_(std::move(records)), domain_(std::move(domain)) {
        for (std::size_t i = 0; i < records_.size(); ++i)
            if (records_[i].name == "default") default_index_ = i;
        if (default_index_ == npos) throw std::runtime_error("policies1::constructor - default policy not found");
        default_ = compiled_policy_factory::construct(records_[default_index_]);
    }

    const cfg::policy& default_policy() const override { return records_[default_index_]; }
    std::shared_ptr<const compiled_policy> default_compiled() const override { return default_; }

private:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);
    std::vector<cfg::policy> records_;
    std::shared_ptr<ldap1::domain> domain_;
    std::size_t default_index_ = npos;
    std::shared_ptr<const compiled_policy> default_;
};

}  // namespace

std::shared_ptr<policies> policies_factory::construct(const std::vector<cfg::policy>& records,
                                                      std::shared_ptr<ldap1::domain> domain) {
    if (records.empty()) throw std::runtime_error("policies_factory::construct - configuration contains no policies");
    if (!domain) throw std::runtime_error("policies_factory::construct - ldap domain pointer is null");
    return std::make_shared<policies1>(records, std::move(domain));
}

}  // namespace br
