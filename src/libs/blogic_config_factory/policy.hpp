#pragma once
// The factory that reads the enabled policies of policies.json, and the loaders it runs.
#include <string>
#include <vector>

#include "include.core/records/policy.hpp"

namespace br::cfg {

// The name is "default" in any ASCII case.
bool is_default(const policy& p);

// Checks both folders, then reads the enabled policies of <etc>/policies.json in file order: at least
// one, exactly one of them the default policy. Nothing is cached; every call reads the files again.
struct factory {
    static std::vector<policy> construct(const std::string& etc, const std::string& var);
};

class network_loader {
public:
    explicit network_loader(std::string etc) : etc_(std::move(etc)) {}
    settings::network load() const;

private:
    std::string etc_;
};

class policies_loader {
public:
    policies_loader(std::string etc, std::string var) : etc_(std::move(etc)), var_(std::move(var)) {}
    // Disabled policies are loaded in full too, so their faults fail the load.
    std::vector<policy> load(const settings::replicated& settings) const;

private:
    std::string etc_;
    std::string var_;
};

}  // namespace br::cfg
