#pragma once
// Provisional policy record: name, switch, members, exclusions, rules and schedules, until the full policy
// loaders land.
#include <string>
#include <vector>

#include "libs/blogic_config_factory/exclusions.hpp"
#include "libs/blogic_config_factory/members.hpp"
#include "libs/blogic_config_factory/rules_loader.hpp"
#include "libs/blogic_config_factory/schedule.hpp"

namespace br::cfg {

struct policy {
    std::string name;
    bool enabled = false;
    std::string temp_dir;
    cfg::members members;
    wl::config exclusions;
    cfg::rules rules;
    std::vector<schedule> schedules;

    static bool is_default(const policy& p);
};

struct factory {
    static std::vector<policy> construct(const std::string& etc, const std::string& var);
};

}  // namespace br::cfg
