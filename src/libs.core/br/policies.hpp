#pragma once
#include <memory>
#include <vector>

#include "libs/blogic_config_factory/policy.hpp"

namespace ldap1 { class domain; }

namespace br {

struct compiled_policy;

// The policy set the sessions choose their policy from. Its policies' holders and filters are built
// with the set, so a faulty rule fails the start or the reload, never a connection.
class policies {
public:
    virtual ~policies() = default;
    virtual const cfg::policy& default_policy() const = 0;
    // The default policy built once with the set; null from a set that builds nothing ahead, whose
    // processors are then built from the record at each selection.
    virtual std::shared_ptr<const compiled_policy> default_compiled() const { return nullptr; }
};

struct policies_factory {
    static std::shared_ptr<policies> construct(const std::vector<cfg::policy>& records,
                                               std::shared_ptr<ldap1::domain> domain);
};

}  // namespace br
