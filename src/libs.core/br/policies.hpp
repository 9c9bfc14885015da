#pragma once
#include <memory>
#include <vector>

#include "libs/blogic_config_factory/policy.hpp"

namespace ldap1 { class domain; }

namespace br {

// The policy set the sessions choose their policy from.
class policies {
public:
    virtual ~policies() = default;
    virtual const cfg::policy& default_policy() const = 0;
};

struct policies_factory {
    static std::shared_ptr<policies> construct(const std::vector<cfg::policy>& records,
                                               std::shared_ptr<ldap1::domain> domain);
};

}  // namespace br
