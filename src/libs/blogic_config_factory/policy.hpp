#pragma once
// One policy of policies.json as a plain record, and the factory that reads the enabled ones.
#include <bitset>
#include <cstdint>
#include <string>
#include <vector>

#include "libs/blogic_config_factory/exclusions.hpp"
#include "libs/blogic_config_factory/members.hpp"
#include "libs/blogic_config_factory/rules_loader.hpp"
#include "libs/blogic_config_factory/schedule.hpp"

namespace br {

namespace gl {

// Bypass settings: which blocks may offer the user a way past them.
struct config {
    bool bypass_allowed = false;
    bool validate_token = false;
    // Indexed by filter code (1..22; bit 0 carries no filter). Every listed filter name clears its bit.
    std::bitset<23> filters = std::bitset<23>().set();
};

}  // namespace gl

namespace cfg {

struct scanning {
    bool apply_replace_heuristics = true;
    bool replace_with_image = true;
};

namespace settings {

// The one network setting the policies depend on, read again at every load.
struct network {
    bool enable_limits = false;
};

// What every policy load receives.
struct replicated {
    bool enable_limits = false;
};

}  // namespace settings

struct policy {
    std::string name;
    bool enabled = false;
    bool skip_auth = false;
    bool skip_decrypt = false;
    bool skip_limits = false;
    bool skip_filter = false;
    std::string temp_dir;
    std::int64_t priority = -1;
    cfg::members members;
    wl::config exclusions;
    gl::config bypass;
    cfg::rules rules;
    std::vector<schedule> schedules;
    cfg::scanning scanning;

    // The name is "default" in any ASCII case.
    static bool is_default(const policy& p);
};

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

}  // namespace cfg
}  // namespace br
