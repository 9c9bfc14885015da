#include "libs.core/br/filter_list.hpp"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "include.core/records/flow.hpp"
#include "libs.core/flt/adv_filter.hpp"
#include "libs.core/flt/av_filter.hpp"
#include "libs.core/flt/cats_filter.hpp"
#include "libs.core/flt/cnt_filter.hpp"
#include "libs.core/flt/cust_filter.hpp"
#include "libs.core/flt/engines.hpp"
#include "libs.core/flt/heu_filter.hpp"
#include "libs.core/flt/htm/adapter.hpp"
#include "libs.core/flt/htm/filter.hpp"
#include "libs.core/flt/lang_filter.hpp"
#include "libs.core/flt/list_filters.hpp"
#include "libs.core/flt/proto_filter.hpp"
#include "libs.core/flt/reputation_filters.hpp"
#include "libs.core/flt/restrict_filters.hpp"

namespace br {

namespace {

using slot = network::filter_durations::slot;
using policies_t = std::vector<cfg::policy>;
using phase = step_phase;
namespace sf = step_flag;

bool any(const policies_t& policies, const std::function<bool(const cfg::policy&)>& test) {
    return std::any_of(policies.begin(), policies.end(), test);
}

// Lists are stored one per folder named by the list's identifier.
std::string list_id(const std::string& file) { return std::filesystem::path(file).parent_path().filename().string(); }

// Keeps the list files that some policy names; when none is left, no policy names any.
template <typename Files, typename PathOf>
void reduce_lists(Files& files, policies_t& policies, const std::function<std::set<std::string>&(cfg::policy&)>& refs,
                  const std::function<void(cfg::policy&)>& clear, PathOf path_of) {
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

// The HTML filter holds its own copy of the ad and privacy lists of a policy.
void prune_ads(flt::cfg::engines_config& config, policies_t& policies) {
    reduce_lists(
        config.adblock.lists, policies, [](cfg::policy& p) -> std::set<std::string>& { return p.rules.ads; },
        [](cfg::policy& p) {
            p.rules.ads.clear();
            p.rules.htm.ads.clear();
        },
        itself);
}

void prune_privacy(flt::cfg::engines_config& config, policies_t& policies) {
    reduce_lists(
        config.privacy.lists, policies, [](cfg::policy& p) -> std::set<std::string>& { return p.rules.privacy; },
        [](cfg::policy& p) {
            p.rules.privacy.clear();
            p.rules.htm.privacy.clear();
        },
        itself);
}

void prune_custom(flt::cfg::engines_config& config, policies_t& policies) {
    reduce_lists(
        config.custom, policies, [](cfg::policy& p) -> std::set<std::string>& { return p.rules.custom; },
        [](cfg::policy& p) { p.rules.custom.clear(); }, second);
}

void prune_adapt(flt::cfg::engines_config& config, policies_t& policies) {
    if (!any(policies, [](const auto& p) { return p.rules.htm.adapt.adapt_css || p.rules.htm.adapt.adapt_js; }))
        config.adapt.clear();
}

void prune_ctiru(flt::cfg::engines_config& config, policies_t& policies) {
    if (!any(policies, [](const auto& p) { return p.rules.ctiru; })) config.ctiru.clear();
}

void prune_iwf(flt::cfg::engines_config& config, policies_t& policies) {
    if (!any(policies, [](const auto& p) { return p.rules.iwf; })) config.iwf.clear();
}

void prune_geoip(flt::cfg::engines_config& config, policies_t& policies) {
    if (!any(policies, [](const auto& p) { return !p.rules.geoip.empty(); })) config.geoip.clear();
}

// Without an API key no safe-browsing client is built.
void prune_gsb(flt::cfg::engines_config& config, policies_t& policies) {
    if (config.gsb.api_key.empty())
        for (auto& p : policies) p.rules.gsb = false;
}

void prune_av(flt::cfg::engines_config& config, policies_t& policies) {
    if (config.av.mode != 0 && !any(policies, [](const auto& p) { return p.rules.av.mode != 0; })) config.av.mode = 0;
    if (config.av.mode == 0)
        for (auto& p : policies) p.rules.av.mode = 0;
}

void prune_apps(flt::cfg::engines_config& config, policies_t& policies) {
    if (!any(policies, [](const auto& p) { return !p.exclusions.apps.empty() || !p.rules.apps.empty(); }))
        config.apps.clear();
}

void prune_files(flt::cfg::engines_config& config, policies_t& policies) {
    if (!any(policies, [](const auto& p) { return !p.rules.cnt.file_contents.empty(); })) config.files.clear();
}

// Both full-text copies come from the one `fulltext_detection_enable` of a policy. The heuristics
// phrases stay: the heuristics filter reads them whatever full-text detection says.
void prune_weighted(flt::cfg::engines_config& config, policies_t& policies) {
    if (!any(policies, [](const auto& p) { return p.rules.lang.phr.enable || p.rules.htm.phr.enable; }))
        config.adult.weighted.clear();
}

constexpr std::array<step_spec, 3> one(phase p, std::size_t s, std::uint8_t rank, std::uint8_t flags = 0) {
    return {{{p, s, rank, flags}}};
}

using rq = request_filters;
using rs = response_filters;

// Ranks leave room between steps for a filter added later.
const filter_descriptor descriptors[] = {
    {.name = "cats", .code = flt::filter_cats, .steps = one(phase::request, slot::cats, 10), .step_count = 1,
     .request_member = &rq::cats,
     .build = [](const cfg::policy& p) -> filter_ptr { return flt::cats::factory(p.rules.cats); }},
    {.name = "cust", .code = flt::filter_cust, .steps = one(phase::request, slot::cust, 70), .step_count = 1,
     .request_member = &rq::cust,
     .build = [](const cfg::policy& p) -> filter_ptr { return flt::cust::factory(p.rules.custom); },
     .prune = prune_custom},
    {.name = "proto", .code = flt::filter_proto,
     .steps = {{{phase::request, slot::protoh, 80, 0}, {phase::endpoints, slot::protoe, 20, 0}}}, .step_count = 2,
     .request_member = &rq::proto,
     .build = [](const cfg::policy& p) -> filter_ptr { return flt::proto::factory(p.rules.proto); }},
    {.name = "ads", .code = flt::filter_ads, .steps = one(phase::request, slot::ads, 50), .step_count = 1,
     .request_member = &rq::ads,
     .build = [](const cfg::policy& p) -> filter_ptr { return flt::urlb::factory(flt::filter_ads, p.rules.ads); },
     .prune = prune_ads},
    {.name = "prv", .code = flt::filter_prv, .steps = one(phase::request, slot::prv, 60), .step_count = 1,
     .request_member = &rq::prv,
     .build = [](const cfg::policy& p) -> filter_ptr { return flt::urlb::factory(flt::filter_prv, p.rules.privacy); },
     .prune = prune_privacy},
    {.name = "iwf", .code = flt::filter_iwf, .steps = one(phase::request, slot::iwf, 30), .step_count = 1,
     .request_member = &rq::iwf,
     .build = [](const cfg::policy& p) -> filter_ptr { return flt::blt::factory(flt::filter_iwf, p.rules.iwf); },
     .prune = prune_iwf},
    {.name = "ctiru", .code = flt::filter_ctiru, .steps = one(phase::request, slot::ctiru, 40), .step_count = 1,
     .request_member = &rq::ctiru,
     .build = [](const cfg::policy& p) -> filter_ptr { return flt::blt::factory(flt::filter_ctiru, p.rules.ctiru); },
     .prune = prune_ctiru},
    {.name = "app", .code = flt::filter_app,
     .steps = {{{phase::request, slot::apph, 20, 0}, {phase::endpoints, slot::appe, 30, 0}}}, .step_count = 2,
     .request_member = &rq::app,
     .build = [](const cfg::policy& p) -> filter_ptr { return flt::app::factory(p.rules.apps); },
     .prune = prune_apps},
    // Safe browsing is fail-open: a look-up that did not happen lets the request pass.
    {.name = "gsb", .code = flt::filter_gsb, .steps = one(phase::request, slot::gsb, 110), .step_count = 1,
     .pool = work_pool::services, .fail_rule = true, .request_member = &rq::gsb,
     .build = [](const cfg::policy& p) -> filter_ptr { return flt::gsb::factory(p.rules.gsb); },
     .engine_present = [](const flt::engines& e) { return e.gsb != nullptr; }, .prune = prune_gsb},
    {.name = "geo", .code = flt::filter_geoip, .steps = one(phase::endpoints, slot::geo, 10), .step_count = 1,
     .request_member = &rq::geo,
     .build = [](const cfg::policy& p) -> filter_ptr { return flt::geo::factory(p.rules.geoip); },
     .prune = prune_geoip},
    {.name = "tenants", .code = flt::filter_tenants, .steps = one(phase::request, slot::ten, 120, sf::tunnel_skips),
     .step_count = 1, .request_member = &rq::tenants,
     .build = [](const cfg::policy& p) -> filter_ptr { return flt::tenants::factory(p.rules.tenants); }},
    {.name = "yt", .code = flt::filter_yt,
     .steps = one(phase::request, slot::yt, 130, sf::tunnel_skips | sf::verdict_dropped), .step_count = 1,
     .request_member = &rq::yt,
     .build = [](const cfg::policy& p) -> filter_ptr {
         return flt::yt::factory(static_cast<flt::yt::mode>(p.rules.youtube));
     }},
    {.name = "adv", .code = flt::filter_adv,
     .steps = {{{phase::request, slot::advh, 90, 0},
                {phase::endpoints, slot::adve, 40, 0},
                {phase::response, slot::advo, 20, 0}}},
     .step_count = 3, .request_member = &rq::adv, .response_member = &rs::adv,
     .build = [](const cfg::policy& p) -> filter_ptr { return flt::adv::factory(p.rules.adv); }},
    {.name = "heu", .code = flt::filter_heu, .steps = one(phase::request, slot::heu, 100), .step_count = 1,
     .request_member = &rq::heu,
     .build = [](const cfg::policy& p) -> filter_ptr { return flt::heu::factory(p.rules.heu); }},
    // The antivirus filter's fail_safe rule decides a scan that did not happen.
    {.name = "av", .code = flt::filter_av, .steps = one(phase::response, slot::av, 30), .step_count = 1,
     .pool = work_pool::services, .fail_rule = true, .response_member = &rs::av,
     .build = [](const cfg::policy& p) -> filter_ptr { return flt::av::factory(p.rules.av); },
     .body_size = &response_sizes::av,
     .body_bytes = [](const cfg::policy& p) -> std::uint64_t {
         return p.rules.av.maxsize ? p.rules.av.maxsize : 1048576;
     },
     .engine_present = [](const flt::engines& e) { return e.av != nullptr; }, .prune = prune_av},
    // The content filter's matchers are built here, once per policy: a refused pattern fails the build.
    {.name = "cnt", .code = flt::filter_ctype, .steps = one(phase::response, slot::cnt, 10), .step_count = 1,
     .pool = work_pool::compute, .response_member = &rs::cnt,
     .build = [](const cfg::policy& p) -> filter_ptr { return flt::cnt::factory(p.rules.cnt); },
     .body_size = &response_sizes::cnt,
     .body_bytes = [](const cfg::policy& p) -> std::uint64_t {
         return p.rules.cnt.max_first_bytes ? p.rules.cnt.max_first_bytes : 256;
     },
     .prune = prune_files},
    // The language and the HTML filter read the same size of the policy's adult settings.
    {.name = "lang", .code = flt::filter_lang, .steps = one(phase::response, slot::lang, 40, sf::last_other),
     .step_count = 1, .pool = work_pool::compute, .response_member = &rs::lang,
     .build = [](const cfg::policy& p) -> filter_ptr { return flt::lang::factory(p.rules.lang, &flt::htm::page_text_of); },
     .body_size = &response_sizes::lang,
     .body_bytes = [](const cfg::policy& p) -> std::uint64_t { return p.rules.lang.phr.maximum_size; },
     .prune = prune_weighted},
    {.name = "htm", .code = flt::filter_htm, .steps = one(phase::response, slot::htm, 40, sf::last_html),
     .step_count = 1, .pool = work_pool::compute, .response_member = &rs::htm,
     .build = [](const cfg::policy& p) -> filter_ptr { return flt::htm::factory(p.rules.htm); },
     .body_size = &response_sizes::htm,
     .body_bytes = [](const cfg::policy& p) -> std::uint64_t { return p.rules.lang.phr.maximum_size; },
     .prune = prune_adapt},
};

}  // namespace

std::span<const filter_descriptor> filter_list() { return descriptors; }

filter_set build_filters(const cfg::policy& policy) {
    filter_set set;
    set.reserve(std::size(descriptors));
    for (const auto& d : descriptors) set.push_back(d.build(policy));
    return set;
}

namespace {

template <typename Members>
Members members_of(const filter_set& built, filter_ptr Members::*filter_descriptor::*member) {
    Members f;
    for (std::size_t i = 0; i < std::size(descriptors) && i < built.size(); ++i)
        if (const auto m = descriptors[i].*member) f.*m = built[i];
    return f;
}

}  // namespace

request_filters request_members(const filter_set& built) {
    return members_of(built, &filter_descriptor::request_member);
}

response_filters response_members(const filter_set& built) {
    return members_of(built, &filter_descriptor::response_member);
}

std::size_t descriptor_index(std::string_view name) {
    for (std::size_t i = 0; i < std::size(descriptors); ++i)
        if (descriptors[i].name == name) return i;
    return std::size(descriptors);
}

}  // namespace br
