#pragma once
// One policy of policies.json as a plain record, with the settings every policy load receives. The
// loaders are in libs/blogic_config_factory.
#include <bitset>
#include <cstdint>
#include <string>
#include <vector>

#include "include.core/flt/rules.hpp"
#include "include.core/records/exclusions.hpp"
#include "include.core/records/members.hpp"
#include "include.core/records/schedule.hpp"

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

using rules = flt::rules;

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
};

}  // namespace cfg
}  // namespace br
