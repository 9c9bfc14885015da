#include "libs.core/flt/cust_filter.hpp"

#include <string>

#include "libs.core/cats/txt.hpp"
#include "libs.core/flt/engines.hpp"
#include "libs.core/flt/request_host.hpp"

namespace flt::cust {

filter0::filter0(const cust::rule& lists) : request_filter<filter0>(!lists.empty()), lists_(lists) {}

verdict filter0::do_check_request(const std::shared_ptr<flt::engines>& engines, const scan_context& context,
                                  const std::shared_ptr<br::request>& request) const {
    if (!context.allows(filter_cust)) return empty_verdict();
    const auto& custom = engines->custom;
    if (!custom) return empty_verdict();  // no lists before the first full build
    // Only the policy's lists are asked, so a list it does not block cannot hide the host from them.
    std::string host;
    ::cats::txt::search_result found;
    const bool hit = any_host(*request, [&](std::string_view h) {
        if (h.empty()) return false;
        found = custom->search(h, lists_);
        if (!found.found) return false;
        host.assign(h);
        return true;
    });
    if (!hit) return empty_verdict();
    verdict v;
    v.action = action::block;
    v.filter = filter_cust;
    v.param1 = std::move(host);
    v.param2 = std::move(found.list);
    return v;
}

std::shared_ptr<filter0> factory(const rule& lists) { return std::make_shared<filter0>(lists); }

}  // namespace flt::cust
