#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "libs.core/br/filter_list.hpp"
#include "libs.core/flt/engines_config.hpp"
#include "libs/blogic_config_factory/policy.hpp"
#include "libs/kernel_app/construct.hpp"

namespace kernel_app {

// Each filter's own rule drops what no policy uses and the rules that name what is gone.
void prune_engines_config(flt::cfg::engines_config& config, std::vector<br::cfg::policy>& policies) {
    for (const auto& d : br::filter_list())
        if (d.prune) d.prune(config, policies);
}

namespace {

// Lists are stored one per folder named by the list's identifier.
std::string list_id(const std::string& file) { return std::filesystem::path(file).parent_path().filename().string(); }

void warn_missing(const br::cfg::policy& policy, const std::set<std::string>& named, const std::set<std::string>& held,
                  const char* kind) {
    for (const auto& id : named)
        if (!held.contains(id))
            spdlog::warn("policy '{}' names the {} list '{}', which has no data: the policy blocks nothing by it "
                         "until the list is downloaded",
                         policy.name, kind, id);
}

}  // namespace

void warn_lists_without_data(const flt::cfg::engines_config& config, const std::vector<br::cfg::policy>& policies) {
    std::set<std::string> ads, privacy, custom;
    for (const auto& path : config.adblock.lists) ads.insert(list_id(path));
    for (const auto& path : config.privacy.lists) privacy.insert(list_id(path));
    for (const auto& entry : config.custom) custom.insert(list_id(entry.second));
    for (const auto& p : policies) {
        if (!p.enabled) continue;
        warn_missing(p, p.rules.ads, ads, "ad-block");
        warn_missing(p, p.rules.privacy, privacy, "privacy");
        warn_missing(p, p.rules.custom, custom, "custom category");
    }
}

}  // namespace kernel_app
