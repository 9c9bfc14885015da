#include "libs.core/flt/adv_filter.hpp"

#include "libs.core/adv/engine.hpp"
#include "libs.core/flt/request_host.hpp"

namespace flt::adv {

namespace {

std::shared_ptr<const ::adv::engine> build(const std::string& text) {
    if (text.empty()) return nullptr;
    return ::adv::engine_factory::construct(text);
}

::adv::context base_context(const scan_context& context, const br::request& request) {
    ::adv::context info;
    info.client = context.user_ip;
    info.connect_port = request.tunnel_port;
    return info;
}

}  // namespace

filter0::filter0(const rule& text) : base_filter<filter0>(!text.empty()), text_(text), engine_(build(text)) {}

::adv::context filter0::request_context(const scan_context& context, const br::request& request) {
    auto info = base_context(context, request);
    info.destinations.insert(context.origin_ip);
    return info;
}

::adv::context filter0::endpoints_context(const scan_context& context, const br::request& request,
                                          const std::vector<std::string>& addresses) {
    auto info = base_context(context, request);
    info.destinations.insert(addresses.begin(), addresses.end());
    return info;
}

verdict filter0::evaluate(const ::adv::context& info, const std::shared_ptr<br::request>& request,
                          const std::shared_ptr<br::response>& response) const {
    if (!engine_) return empty_verdict();
    auto decision = engine_->evaluate(request, response, info);
    if (decision.action != ::adv::action::deny) {
        // The URL as servers that decode before routing read it: a deny of that form blocks too,
        // while its allow lifts nothing the canonical URL was denied.
        if (http::request_view(*request)->match_url.empty()) return empty_verdict();
        auto decoded = info;
        decoded.decoded_url = true;
        decision = engine_->evaluate(request, response, decoded);
        if (decision.action != ::adv::action::deny) return empty_verdict();
    }
    verdict v;
    v.action = action::block;
    v.filter = filter_adv;
    v.param1 = "adv_" + decision.rule;
    v.param2 = request_host(*request);
    return v;
}

verdict filter0::check_request(const std::shared_ptr<flt::engines>& engines, const scan_context& context,
                               const std::shared_ptr<br::request>& request) const {
    if (!engines || !request || !active()) return empty_verdict();
    return timed([&] {
        if (!context.allows(filter_adv)) return empty_verdict();
        return evaluate(request_context(context, *request), request, nullptr);
    });
}

verdict filter0::check_endpoints(const std::shared_ptr<flt::engines>& engines, const scan_context& context,
                                 const std::shared_ptr<br::request>& request,
                                 const std::vector<std::string>& addresses) const {
    if (!engines || !request || !active()) return empty_verdict();
    return timed([&] {
        if (!context.allows(filter_adv)) return empty_verdict();
        return evaluate(endpoints_context(context, *request, addresses), request, nullptr);
    });
}

bool filter0::wants_body(const std::shared_ptr<br::response>& response) const {
    return response && active() && is_success_status(*response);
}

verdict filter0::check_response(const std::shared_ptr<flt::engines>& engines, const scan_context& context,
                                const std::shared_ptr<br::request>& request, const std::shared_ptr<br::response>& response) const {
    if (!engines || !request || !response || !active() || !is_success_status(*response)) return empty_verdict();
    return timed([&] {
        if (!context.allows(filter_adv)) return empty_verdict();
        return evaluate(request_context(context, *request), request, response);
    });
}

std::shared_ptr<filter0> factory(const rule& text) { return std::make_shared<filter0>(text); }

}  // namespace flt::adv
