#include "libs/blogic_config_factory/rules_loader.hpp"

#include <filesystem>
#include <stdexcept>

#include <boost/json/value.hpp>

#include "include.core/utility/json/json.hpp"
#include "include.core/utility/json/place.hpp"
#include "include.core/utility/json/required.hpp"
#include "include.core/utility/text/text.hpp"
#include "libs/blogic_config_factory/rule_loaders.hpp"

namespace br::cfg {

namespace json = utility::json;

namespace {

// Configured media types are compared lower-cased.
std::set<std::string> media_types(const std::vector<std::string>& list) {
    std::set<std::string> out;
    for (const auto& t : list) out.insert(utility::text::ascii_lower(t));
    return out;
}

}  // namespace

std::string rules_loader::etc_file(const char* name) const {
    return (std::filesystem::path(etc_) / std::filesystem::path(name)).string();
}

rules rules_loader::load(const boost::json::value& value) const {
    const auto& obj = json::as_object(value, "\"rules\"");
    rules r;
    load_tenants(r, obj);
    load_geoip(r, obj);
    load_annoyances(r, obj);
    load_block_lists(r, obj);
    load_categories(r, obj);
    load_heuristics(r, obj);
    load_lang(r, obj);
    load_htm(r, obj);
    load_youtube(r, obj);
    load_gsb(r, obj);
    load_apps(r, obj);
    load_custom(r, obj);
    flt::proto::load_rule(r.proto, value);
    flt::cnt::load_rule(r.cnt, value);
    load_advanced(r, obj);
    load_av(r, obj);
    return r;
}

void rules_loader::load_tenants(rules& r, const boost::json::object& value) const {
    {
        const auto path = etc_file("tenants.json");
        const auto doc = json::load_object(path);
        json::located(path, doc, [&] { flt::tenants::loader().load(r.tenants, doc); });
    }
    auto& t = r.tenants;
    const auto& policy = json::get_object(value, "tenants");

    if (json::get_bool(policy, "enable_google_apps")) {
        if (t.google_apps_allowed_domains.empty())
            json::refuse(json::at(policy, "enable_google_apps"),
                         "cannot enable google apps restrictions without header value configured");
    } else {
        t.google_apps_allowed_domains.clear();
    }

    if (json::get_bool(policy, "chatgpt_enable_restrictions")) {
        if (t.chatgpt_allowed_workspaces.empty())
            json::refuse(json::at(policy, "chatgpt_enable_restrictions"),
                         "cannot enable chatgpt restrictions without header value configured");
    } else {
        t.chatgpt_allowed_workspaces.clear();
    }

    t.chatgpt_block_anonymous = json::get_bool(policy, "chatgpt_block_anonymous");
    if (t.chatgpt_block_anonymous && t.chatgpt_anonymous_urls.empty())
        json::refuse(json::at(policy, "chatgpt_block_anonymous"), "cannot block anon chatgpt without urls configured");

    if (json::get_bool(policy, "enable_ms_tentant_restrictions")) {
        const auto& enabled = json::at(policy, "enable_ms_tentant_restrictions");
        if (t.ms_restrict_context.empty())
            json::refuse(enabled, "cannot enable microsoft context restrictions without header value configured");
        if (t.ms_restrict_tenants.empty() && t.ms_restrict_policy.empty())
            json::refuse(enabled, "cannot enable microsoft tenant/policy restrictions without header value configured");
    } else {
        t.ms_restrict_context.clear();
        t.ms_restrict_tenants.clear();
        t.ms_restrict_policy.clear();
    }

    t.block_ms_consumer_applications = json::get_bool(policy, "block_ms_consumer_applications");
    t.enable_safe_search = json::get_bool(policy, "enable_safe_search");
}

void rules_loader::load_geoip(rules& r, const boost::json::object& value) const {
    const auto path = etc_file("geoip.json");
    const auto doc = json::load_object(path);
    const auto key = json::located(path, doc, [&] { return utility::text::trim(json::get_string(doc, "apikey")); });
    r.geoip.clear();
    // Without an API key there are no country tables: the policy's list is not looked at.
    if (key.empty()) return;
    for (const auto& e : json::get_array(value, "block_geoip")) {
        flt::item it;
        flt::load_item(it, e);
        if (!it.enable) continue;
        auto code = utility::text::trim(utility::text::ascii_upper(std::move(it.value)));
        if (!code.empty()) r.geoip.insert(std::move(code));
    }
}

void rules_loader::load_annoyances(rules& r, const boost::json::object& value) const {
    flt::urlb::load_rule(r.ads, json::at(value, "block_ads"));
    flt::urlb::load_rule(r.privacy, json::at(value, "protect_privacy"));
}

void rules_loader::load_block_lists(rules& r, const boost::json::object& value) const {
    const auto& cats = json::get_object(value, "block_categories");
    flt::blt::load_rule(r.ctiru, json::at(cats, "block_ctiru"));
    flt::blt::load_rule(r.iwf, json::at(cats, "block_iwf"));
}

void rules_loader::load_categories(rules& r, const boost::json::object& value) const {
    flt::cats::load_rule(r.cats, json::at(value, "block_categories"));
}

void rules_loader::load_trust(flt::trust& t, const boost::json::object& value) const {
    flt::load_trust(t, etc_file("adult.json"));
    t.enabled = json::get_bool(json::get_object(value, "block_adult"), "trust_allowed_categories");
}

void rules_loader::load_heuristics(rules& r, const boost::json::object& value) const {
    const auto& adult = json::get_object(value, "block_adult");
    r.heu.enable_heuristics = json::get_bool(adult, "enable_heuristics");
    const auto weight = json::get_int32(adult, "heuristics_maximum_weight");
    const auto& at = json::at(adult, "heuristics_maximum_weight");
    if (weight == 0) json::refuse(at, "heuristics_maximum_weight value must be > 0");
    if (weight < 0) json::refuse(at, "heuristics_maximum_weight value must be positive and > 0");
    r.heu.maximum_weight = weight > 9999 ? 9999 : weight;
    flt::dyn::load_rule(r.heu.dyn, json::at(value, "dynamic_categorization"));
    flt::cats::load_rule(r.heu.cats, json::at(value, "block_categories"));
    load_trust(r.heu.trust, value);
}

void rules_loader::load_lang(rules& r, const boost::json::object& value) const {
    load_trust(r.lang.trust, value);
    flt::dyn::load_rule(r.lang.dyn, json::at(value, "dynamic_categorization"));
    flt::cats::load_rule(r.lang.cats, json::at(value, "block_categories"));
    flt::phr::load_rule(r.lang.phr, json::at(value, "block_adult"));
    r.lang.max_size = r.lang.phr.maximum_size;

    const auto path = etc_file("adult.json");
    const auto adult = json::read_file(path);
    const auto types = json::located(path, adult, [&] {
        return flt::load_string_list(json::at(json::as_object(adult, "\"adult.json\""), "scannable"), "key \"scannable\"");
    });
    if (!types.empty()) r.lang.scannable = media_types(types);
    else r.lang.scannable = flt::lang::rule{}.scannable;
}

void rules_loader::load_htm(rules& r, const boost::json::object& value) const {
    load_trust(r.htm.trust, value);
    flt::phr::load_rule(r.htm.phr, json::at(value, "block_adult"));
    r.htm.max_size = r.htm.phr.maximum_size;
    flt::dyn::load_rule(r.htm.dyn, json::at(value, "dynamic_categorization"));
    flt::cats::load_rule(r.htm.cats, json::at(value, "block_categories"));
    flt::htm::load_options(r.htm.options, json::at(value, "html"));
    flt::adapt::load_rule(r.htm.adapt, json::at(value, "adapt"));
    flt::urlb::load_rule(r.htm.ads, json::at(value, "block_ads"));
    flt::urlb::load_rule(r.htm.privacy, json::at(value, "protect_privacy"));
}

void rules_loader::load_youtube(rules& r, const boost::json::object& value) const {
    const auto& tenants = json::get_object(value, "tenants");
    const auto mode = json::get_uint64(tenants, "restrict_youtube");
    if (mode > 2)
        json::refuse(json::at(tenants, "restrict_youtube"), "load_youtube - unknown restrict mode: " + std::to_string(mode));
    r.youtube = static_cast<std::int32_t>(mode);
}

void rules_loader::load_gsb(rules& r, const boost::json::object& value) const {
    r.gsb = json::get_bool(json::get_object(value, "safe_browsing"), "enable");
}

void rules_loader::load_apps(rules& r, const boost::json::object& value) const {
    flt::app::load_rule(r.apps, json::at(value, "block_apps"));
}

void rules_loader::load_custom(rules& r, const boost::json::object& value) const {
    const auto names = flt::load_string_list(json::at(value, "block_categories_custom"), "key \"block_categories_custom\"");
    r.custom.insert(names.begin(), names.end());
}

void rules_loader::load_advanced(rules& r, const boost::json::object& value) const {
    flt::adv::load_rule(r.adv, json::at(value, "block_advanced"));
}

void rules_loader::load_av(rules& r, const boost::json::object& value) const {
    if (!json::get_bool(json::get_object(value, "av"), "enable")) {
        r.av.mode = 0;
        return;
    }
    const auto path = (std::filesystem::path(etc_) / "av" / "avd.json").string();
    const auto avd = json::load_object(path);
    json::located(path, avd, [&] { load_av_settings(r, avd); });
}

void rules_loader::load_av_settings(rules& r, const boost::json::object& avd) const {
    r.av.folder = temp_;
    r.av.mode = json::get_uint64(avd, "mode");
    r.av.maxsize = json::get_uint64(avd, "maxsize");
    if (r.av.maxsize == 0) r.av.maxsize = 1048576;
    r.av.fail_safe = json::get_bool(avd, "fail_safe");
    const auto targets = flt::load_string_list(json::at(json::get_object(avd, "targets"), "content_types"),
                                               "key \"content_types\"");
    r.av.targets = media_types(targets);
    const auto exclusions = flt::load_string_list(json::at(json::get_object(avd, "exclusions"), "content_types"),
                                                  "key \"content_types\"");
    r.av.exclusions = media_types(exclusions);
}

}  // namespace br::cfg
