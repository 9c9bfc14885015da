#pragma once
// The policy set: which policy governs a client now. Built whole per configuration generation with
// every policy's matcher, detectors and filter holders, so a faulty rule fails the start or the
// reload, never a connection; immutable afterwards, so selections take no set-wide lock.
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "include.core/records/policy.hpp"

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

// How a selection may use the directory for the members' groups.
enum class directory_use {
    ask,          // look the user up (may wait on the directory for seconds)
    cached_only,  // answer only when no look-up is needed; null otherwise
    none,         // a group answer not in the cache counts as no match, as a failed look-up does
};

struct selection {
    std::uint64_t generation = 0;  // recorded in the runtime policy
    directory_use directory = directory_use::ask;
};

class policies {
public:
    virtual ~policies() = default;
    // The runtime policy of the first policy, by priority, whose schedule is active and whose members
    // hold the client; else of the policy named "default", reason "default". Clock failures throw.
    // With `cached_only`, null when a group of a policy reached would need a directory look-up.
    virtual std::shared_ptr<policy> select(const identity& who, const selection& how) const = 0;
    std::shared_ptr<policy> select(const identity& who) const { return select(who, selection{}); }
    virtual const cfg::policy& default_policy() const = 0;
};

struct policies_factory {
    static std::shared_ptr<policies> construct(const std::vector<cfg::policy>& records,
                                               std::shared_ptr<ldap1::domain> domain);
};

}  // namespace br
