#include "libs.core/flt/cats_filter.hpp"

#include <string>

#include "libs.core/flt/request_host.hpp"

namespace flt::cats {

filter0::filter0(const cats::rule& r)
    : request_filter<filter0>(r.blocked_categories != 0 || r.block_noncategorized_domains), rule_(r) {}

verdict filter0::do_check_request(const std::shared_ptr<flt::engines>&, const scan_context& context,
                                  const std::shared_ptr<br::request>& request) const {
    if (!context.allows(filter_cats)) return empty_verdict();
    std::string reason;
    if (rule_.block_noncategorized_domains && context.categories == 0) reason = "block_non_categorized";
    // Both masks stay below 2^56, so the signed texts carry no sign.
    const auto blocked = static_cast<std::int64_t>(rule_.blocked_categories);
    if ((blocked & context.categories) != 0)
        reason = "block_by_category " + std::to_string(context.categories) + " in " + std::to_string(blocked);
    if (reason.empty()) return empty_verdict();
    verdict v;
    v.action = action::block;
    v.filter = filter_cats;
    v.param1 = request_host(*request);
    v.param2 = std::move(reason);
    return v;
}

std::shared_ptr<filter0> factory(const rule& r) { return std::make_shared<filter0>(r); }

}  // namespace flt::cats
