#include "libs.core/flt/list_filters.hpp"

#include <stdexcept>

#include "include.core/utility/text/text.hpp"
#include "libs.core/ads/kernel.hpp"
#include "libs.core/blacklist/blacklist.hpp"
#include "libs.core/flt/engines.hpp"
#include "libs.core/flt/request_host.hpp"
#include "libs.core/protocol/target.hpp"

namespace flt {

namespace {

using utility::text::iequals;


}  // namespace

namespace blt {

filter0::filter0(std::int32_t type, rule on) : request_filter<filter0>(on), type_(type) {}

verdict filter0::do_check_request(const std::shared_ptr<flt::engines>& engines, const scan_context& context,
                                  const std::shared_ptr<br::request>& request) const {
    if (!context.allows(static_cast<std::uint32_t>(type_))) return empty_verdict();
    const auto& engine = type_ == filter_iwf ? engines->iwf : engines->ctiru;
    if (!engine) return empty_verdict();
    // The lists hold URLs as browsers write them: first the URL as sent, then its canonical form
    // ("HTTP://Host.:80/%7Ex" is the same page), and inside a tunnel the inner Host's URL too.
    std::string url = http::get_full_url(request);
    if (url.empty()) return empty_verdict();
    auto found = engine->match(url);
    if (!found.found) {
        const bool hit = any_url(*request, [&](const std::string& canonical) {
            if (canonical.empty() || canonical == url) return false;
            found = engine->match(canonical);
            return found.found;
        });
        if (!hit) return empty_verdict();
    }
    return block_verdict(static_cast<std::uint32_t>(type_), std::move(url), std::move(found.digest));
}

std::shared_ptr<filter0> factory(std::int32_t type, rule on) {
    if (type != filter_iwf && type != filter_ctiru)
        throw std::runtime_error("flt::blt::factory - wrong filter type " + std::to_string(type));
    return std::make_shared<filter0>(type, on);
}

}  // namespace blt

namespace urlb {

ads::block::request request_info(const std::shared_ptr<br::request>& request) {
    ads::block::request r;
    const auto held = http::request_view(*request);
    const auto& view = *held;
    r.url = view.url;
    r.host = view.host;
    request->headers.get("Referer", r.referer);
    // "about:blank" has no host: made absolute with "http://" it would name the host "about".
    if (!r.referer.empty() && !http::is_absolute_url(r.referer) && !iequals(r.referer.substr(0, 6), "about:"))
        r.referer.insert(0, "http://");
    request->headers.get("Accept", r.accept);
    std::string with;
    r.xmlhttprequest = request->headers.get("X-Requested-With", with) && iequals(with, "XMLHttpRequest");
    return r;
}

filter0::filter0(std::int32_t type, const rule& lists)
    : request_filter<filter0>(!lists.empty()), lists_(lists), type_(type) {}

verdict filter0::do_check_request(const std::shared_ptr<flt::engines>& engines, const scan_context& context,
                                  const std::shared_ptr<br::request>& request) const {
    if (!context.allows(static_cast<std::uint32_t>(type_))) return empty_verdict();
    const auto& kernel = type_ == filter_ads ? engines->adblock : engines->privacy;
    if (!kernel) return empty_verdict();
    ads::block::result found;
    auto info = request_info(request);
    kernel->check(found, info, lists_);
    if (found.list_id.empty()) {
        // The URL as servers that decode before routing read it, and inside a tunnel whose inner Host
        // names another host that host's URLs, are judged as well.
        const auto held = http::request_view(*request);
        const auto& view = *held;
        const std::pair<const std::string*, const std::string*> others[] = {
            {&view.match_url, &view.host}, {&view.inner_url, &view.inner_host}, {&view.inner_match_url, &view.inner_host}};
        for (const auto& [url, host] : others) {
            if (url->empty()) continue;
            info.url = *url;
            info.host = *host;
            kernel->check(found, info, lists_);
            if (!found.list_id.empty()) break;
        }
        if (found.list_id.empty()) return empty_verdict();
    }
    return block_verdict(static_cast<std::uint32_t>(type_), std::move(found.list_id), std::move(found.detail));
}

std::shared_ptr<filter0> factory(std::int32_t type, const rule& lists) {
    if (type != filter_ads && type != filter_prv)
        throw std::runtime_error("flt::urlb::factory - wrong filter type " + std::to_string(type));
    return std::make_shared<filter0>(type, lists);
}

}  // namespace urlb

}  // namespace flt
