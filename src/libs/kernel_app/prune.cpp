#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "libs.core/flt/engines_config.hpp"
#include "libs/blogic_config_factory/policy.hpp"
#include "libs/kernel_app/construct.hpp"

namespace kernel_app {

namespace {

using policies_t = std::vector<br::cfg::policy>;

bool any(const policies_t& policies, const std::function<bool(const br::cfg::policy&)>& test) {
    return std::any_of(policies.begin(), policies.end(), test);
}

// Lists are stored one per folder named by the list's identifier.
std::string list_id(const std::string& file) { return std::filesystem::path(file).parent_path().filename().string(); }

// Keeps the list files that some policy names; when none is left, no policy names any.
template <typename Files, typename PathOf>
void reduce_lists(Files& files, policies_t& policies, const std::function<std::set<std::string>&(br::cfg::policy&)>& refs,
                  const std::function<void(br::cfg::policy&)>& clear, PathOf path_of) {
    if (!files.empty()) {
        std::set<std::string> named;
        for (auto& p : policies) named.insert(refs(p).begin(), refs(p).end());
        std::erase_if(files, [&](const auto& f) { return !named.contains(list_id(path_of(f))); });
    }
    if (files.empty())
        for (auto& p : policies) clear(p);
}

const std::string& itself(const std::string& s) { return s; }
const std::string& second(const std::pair<std::string, std::string>& e) { return e.second; }

}  // namespace

void prune_engines_config(flt::cfg::engines_config& config, policies_t& policies) {
    // The HTML filter holds its own copy of the ad and privacy lists of a policy.
    reduce_lists(
        config.adblock.lists, policies, [](br::cfg::policy& p) -> std::set<std::string>& { return p.rules.ads; },
        [](br::cfg::policy& p) {
            p.rules.ads.clear();
            p.rules.htm.ads.clear();
        },
        itself);
    reduce_lists(
        config.privacy.lists, policies, [](br::cfg::policy& p) -> std::set<std::string>& { return p.rules.privacy; },
        [](br::cfg::policy& p) {
            p.rules.privacy.clear();
            p.rules.htm.privacy.clear();
        },
        itself);

    if (!any(policies, [](const auto& p) { return p.rules.htm.adapt.adapt_css || p.rules.htm.adapt.adapt_js; }))
        config.adapt.clear();
    if (!any(policies, [](const auto& p) { return p.rules.ctiru; })) config.ctiru.clear();
    if (!any(policies, [](const auto& p) { return p.rules.iwf; })) config.iwf.clear();
    if (!any(policies, [](const auto& p) { return !p.rules.geoip.empty(); })) config.geoip.clear();

    // Without an API key no safe-browsing client is built.
    if (config.gsb.api_key.empty())
        for (auto& p : policies) p.rules.gsb = false;

    if (config.av.mode != 0 && !any(policies, [](const auto& p) { return p.rules.av.mode != 0; })) config.av.mode = 0;
    if (config.av.mode == 0)
        for (auto& p : policies) p.rules.av.mode = 0;

    if (!any(policies, [](const auto& p) { return !p.exclusions.apps.empty() || !p.rules.apps.empty(); }))
        config.apps.clear();
    if (!any(policies, [](const auto& p) { return !p.rules.cnt.file_contents.empty(); })) config.files.clear();
    // Both full-text copies come from the one `fulltext_detection_enable` of a policy. The heuristics
    // phrases stay: the heuristics filter reads them whatever full-text detection says.
    if (!any(policies, [](const auto& p) { return p.rules.lang.phr.enable || p.rules.htm.phr.enable; }))
        config.adult.weighted.clear();

    reduce_lists(
        config.custom, policies, [](br::cfg::policy& p) -> std::set<std::string>& { return p.rules.custom; },
        [](br::cfg::policy& p) { p.rules.custom.clear(); }, second);
}

}  // namespace kernel_app
