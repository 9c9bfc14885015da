#pragma once
// The policy set: which policy governs a client now. Built whole per configuration generation with
// every policy's matcher, detectors and filter holders, so a faulty rule fails the start or the
// reload, never a connection; immutable afterwards, so selections take no set-wide lock.
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "libs/blogic_config_factory/policy.hpp"

namespace ldap1 {
class domain;
class iresolver;
}  // namespace ldap1

namespace br {

class policy;

// The question of a selection: the client address text, and the user name once known.
struct identity {
    std::string user_ip;
    std::string user_name;
};

class policies {
public:
    virtual ~policies() = default;
    // The runtime policy of the first policy, by priority, whose schedule is active and whose members
    // hold the client; else of the policy named "default", reason "default". Clock failures throw.
    virtual std::shared_ptr<policy> select(const identity& who) const = 0;
    virtual const cfg::policy& default_policy() const = 0;
};

struct policies_factory {
    static std::shared_ptr<policies> construct(const std::vector<cfg::policy>& records,
                                               std::shared_ptr<ldap1::domain> domain);
};

}  // namespace br
