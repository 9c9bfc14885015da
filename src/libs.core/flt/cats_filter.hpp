#pragma once
// The category filter (filter_cats): blocks a request whose category mask meets the policy's blocked
// categories, or, when the policy asks, one for a host no category source knows. The mask was found
// once when the request head was parsed and reaches the filter in the scan context.
#include <memory>

#include "include.core/flt/rules.hpp"
#include "libs.core/flt/filter.hpp"

namespace flt::cats {

class filter0 final : public request_filter<filter0> {
public:
    explicit filter0(const rule& r);

private:
    friend class request_filter<filter0>;
    verdict do_check_request(const std::shared_ptr<flt::engines>& engines, const scan_context& context,
                             const std::shared_ptr<br::request>& request) const;

    const cats::rule rule_;
};

// Active when the rule blocks any category or the unknown hosts.
std::shared_ptr<filter0> factory(const rule& r);

}  // namespace flt::cats
