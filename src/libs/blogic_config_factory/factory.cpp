#include "libs/blogic_config_factory/policy.hpp"

#include <filesystem>
#include <stdexcept>

#include <boost/json/value.hpp>
#include <spdlog/spdlog.h>

#include "include.core/cats/names.hpp"
#include "include.core/utility/text/text.hpp"

#include "include.core/flt/filter_types.hpp"
#include "include.core/utility/json/json.hpp"
#include "include.core/utility/json/place.hpp"
#include "include.core/utility/json/required.hpp"
#include "libs/blogic_config_factory/exclusions.hpp"
#include "libs/blogic_config_factory/members.hpp"
#include "libs/blogic_config_factory/policy_loader.hpp"
#include "libs/blogic_config_factory/rules_loader.hpp"

namespace br::cfg {

namespace json = utility::json;
namespace fs = std::filesystem;

namespace {

// Links are followed; a path that is absent or not a folder is "no folder", other failures are errors.
bool is_folder(const std::string& path) {
    std::error_code ec;
    const bool dir = fs::is_directory(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
        throw fs::filesystem_error("is_directory", path, ec);
    return dir;
}


std::string join(const std::string& folder, const char* name) { return (fs::path(folder) / name).string(); }

}  // namespace

bool is_default(const policy& p) { return utility::text::iequals(p.name, "default"); }

std::vector<policy> factory::construct(const std::string& etc, const std::string& var) {
    if (!is_folder(etc)) throw std::runtime_error("br::cfg::factory::construct - etc files does not exist: " + etc);
    if (!is_folder(var)) throw std::runtime_error("br::cfg::factory::construct - var files does not exist: " + var);
    const auto network = network_loader(etc).load();
    settings::replicated replicated;
    replicated.enable_limits = network.enable_limits;
    return policies_loader(etc, var).load(replicated);
}

settings::network network_loader::load() const {
    const auto path = join(etc_, "network.json");
    const auto root = json::load_object(path);
    settings::network s;
    json::located(path, root, [&] { s.enable_limits = json::get_bool(json::get_object(root, "client"), "enable_limits"); });
    return s;
}

std::vector<policy> policies_loader::load(const settings::replicated& settings) const {
    const auto path = join(etc_, "policies.json");
    const auto array = json::load_array(path);
    const std::string temp = join(var_, "temp");
    std::vector<policy> list;
    json::located(path, array, [&] {
        for (const auto& element : array) {
            auto p = policy_loader(etc_, var_, temp).load(settings, element);
            if (p.enabled) list.push_back(std::move(p));
        }
    });
    if (list.empty()) throw std::runtime_error("br::cfg::policies_loader - no policies loaded");
    std::size_t defaults = 0;
    for (const auto& p : list) defaults += is_default(p) ? 1 : 0;
    if (defaults != 1)
        throw std::runtime_error("br::cfg::policies_loader - one-and-only-one default policy must be present");
    return list;
}

policy policy_loader::load(const settings::replicated& settings, const boost::json::value& value) const {
    const auto& obj = json::as_object(value, "a policy");
    policy p;
    p.name = json::get_string(obj, "name");  // kept exactly as written
    p.enabled = json::get_bool(obj, "enabled");
    p.skip_auth = json::get_bool(obj, "skip_auth");
    p.skip_decrypt = json::get_bool(obj, "skip_decrypt");
    p.skip_filter = json::get_bool(obj, "skip_filter");
    p.priority = json::get_int32(obj, "priority");
    p.skip_limits = json::get_bool(obj, "skip_limits");
    // With limits off for the whole proxy, no policy is throttled.
    if (!settings.enable_limits) p.skip_limits = true;
    p.bypass = load_bypass(json::at(obj, "bypass"));
    p.scanning = load_scanning(json::at(obj, "scanning"));
    exclude_loader::load(p.exclusions, json::at(obj, "exclusions"));
    if (json::get_bool(obj, "use_global_exclusions")) {
        // Read again for every policy that asks for it.
        wl::config shared;
        const auto path = join(etc_, "exclusions.json");
        const auto doc = json::read_file(path);
        json::located(path, doc, [&] { exclude_loader::load(shared, doc); });
        merge_exclusions(p.exclusions, shared);
    }
    p.rules = rules_loader(etc_, temp_).load(json::at(obj, "rules"));
    warn_unknown_categories(p.name, json::get_object(obj, "rules"));
    p.temp_dir = temp_;
    // The default policy applies to everyone at any time: its members and schedules are never read.
    if (!is_default(p)) {
        for (const auto& s : json::get_array(obj, "schedules")) p.schedules.push_back(load_schedule(s));
        p.members = members_loader::load(json::at(obj, "members"));
    }
    if (p.name.empty()) json::refuse(json::at(obj, "name"), "cfg::policy_loader - name is empty");
    return p;
}

// A misspelt category blocks nothing and says nothing: the daemon log names the policy and the entry.
void policy_loader::warn_unknown_categories(const std::string& policy, const boost::json::object& rules) {
    const std::pair<const char*, const char*> lists[] = {
        {"block_categories", "blocked_categories"},
        {"dynamic_categorization", "classifiers"},
    };
    for (const auto& [outer, inner] : lists) {
        const auto* o = rules.if_contains(outer);
        const auto* list = o && o->is_object() ? o->get_object().if_contains(inner) : nullptr;
        if (!list || !list->is_array()) continue;
        for (const auto& v : list->get_array()) {
            if (!v.is_string()) continue;
            const auto name = utility::text::trim(std::string(v.get_string()));
            if (!name.empty() && ::cats::category_to_bit(name) == 0)
                spdlog::warn("policy \"{}\": rules.{}.{} names the unknown category \"{}\", which matches no site",
                             policy, outer, inner, name);
        }
    }
}

gl::config policy_loader::load_bypass(const boost::json::value& value) {
    const auto& obj = json::as_object(value, "key \"bypass\"");
    gl::config c;
    c.bypass_allowed = json::get_bool(obj, "bypass_allowed");
    c.validate_token = json::get_bool(obj, "validate_token");
    for (const auto& name : json::get_array(obj, "filters"))
        c.filters.reset(flt::filter_from_string(json::as_string(name, "a filter name")));
    return c;
}

scanning policy_loader::load_scanning(const boost::json::value& value) {
    const auto& obj = json::as_object(value, "key \"scanning\"");
    scanning s;
    s.apply_replace_heuristics = json::get_bool(obj, "apply_replace_heuristics");
    s.replace_with_image = json::get_bool(obj, "replace_with_image");
    return s;
}

}  // namespace br::cfg
