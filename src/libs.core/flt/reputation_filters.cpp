#include "libs.core/flt/reputation_filters.hpp"

#include "libs.core/flt/engines.hpp"
#include "libs.core/geoip/geoip.hpp"
#include "libs.core/gsb/checker.hpp"
#include "libs.core/protocol/target.hpp"

namespace flt {

namespace {


match::matcher_apps matcher_of(const std::set<std::string>& specs) {
    match::matcher_apps m;
    for (const auto& s : specs) m.add(s, 0);
    return m;
}

}  // namespace

namespace app {

filter0::filter0(const rule& specs) : base_filter<filter0>(!specs.empty()), matcher_(matcher_of(specs)) {}

verdict filter0::check(const std::shared_ptr<flt::engines>& engines, const scan_context& context,
                       const std::shared_ptr<br::request>& request) const {
    if (!engines || !request || !active()) return empty_verdict();
    return timed([&] {
        if (!context.allows(filter_app) || context.app.empty()) return empty_verdict();
        match::matcher_apps::value_type value = 0;
        std::string description;
        if (!matcher_.find(context.app, value, &description)) return empty_verdict();
        return block_verdict(filter_app, context.app, std::move(description));
    });
}

verdict filter0::check_request(const std::shared_ptr<flt::engines>& engines, const scan_context& context,
                               const std::shared_ptr<br::request>& request) const {
    return check(engines, context, request);
}

// The application was decided once for the request; only the context (its exclusions) may differ.
verdict filter0::check_endpoints(const std::shared_ptr<flt::engines>& engines, const scan_context& context,
                                 const std::shared_ptr<br::request>& request, const std::vector<std::string>&) const {
    return check(engines, context, request);
}

std::shared_ptr<filter0> factory(const rule& specs) { return std::make_shared<filter0>(specs); }

}  // namespace app

namespace gsb {

filter0::filter0(bool on) : request_filter<filter0>(on) {}

bool filter0::would_pause(const std::shared_ptr<flt::engines>& engines, const scan_context& context,
                          const std::shared_ptr<br::request>& request, const std::shared_ptr<br::response>&) const {
    return engines && request && active() && context.allows(filter_gsb) && engines->gsb;
}

verdict filter0::do_check_request(const std::shared_ptr<flt::engines>& engines, const scan_context& context,
                                  const std::shared_ptr<br::request>& request) const {
    if (!context.allows(filter_gsb) || !engines->gsb) return empty_verdict();
    const std::string url = http::get_full_url(request);
    if (url.empty()) return empty_verdict();
    const auto r = engines->gsb->check(url);
    if (r.safe) {
        // A lookup that failed lets the request pass; its error goes to the scanner's note and count.
        verdict v;
        v.debug = r.error;
        return v;
    }
    return block_verdict(filter_gsb, "GSB blocking: " + r.threats, r.error.empty() ? std::string("none") : r.error);
}

std::shared_ptr<filter0> factory(bool on) { return std::make_shared<filter0>(on); }

}  // namespace gsb

namespace geo {

filter0::filter0(const std::set<std::string>& countries)
    : endpoints_filter<filter0>(!countries.empty()), countries_(countries) {}

verdict filter0::do_check_endpoints(const std::shared_ptr<flt::engines>& engines, const scan_context& context,
                                    const std::shared_ptr<br::request>&, const std::vector<std::string>& addresses) const {
    if (!context.allows(filter_geoip) || !engines->geoip) return empty_verdict();
    for (const auto& a : addresses) {
        if (a.empty() || a == "-") continue;
        const auto country = engines->geoip->lookup(a);
        if (countries_.contains(country)) return block_verdict(filter_geoip, "GEOIP blocked " + country, a);
    }
    return empty_verdict();
}

std::shared_ptr<filter0> factory(const std::set<std::string>& countries) {
    return std::make_shared<filter0>(countries);
}

}  // namespace geo

}  // namespace flt
