#pragma once
// The custom-category filter (filter_cust): blocks a request whose host, or a parent name of it, is on
// one of the custom lists the policy blocks. A host is blocked when any of those lists holds it, even
// when a list the policy does not block, sorting first, holds it too.
#include <memory>

#include "include.core/flt/rules.hpp"
#include "libs.core/flt/filter.hpp"

namespace flt::cust {

class filter0 final : public request_filter<filter0> {
public:
    explicit filter0(const rule& lists);

private:
    friend class request_filter<filter0>;
    verdict do_check_request(const std::shared_ptr<flt::engines>& engines, const scan_context& context,
                             const std::shared_ptr<br::request>& request) const;

    const cust::rule lists_;
};

// Active when the rule names any list.
std::shared_ptr<filter0> factory(const rule& lists);

}  // namespace flt::cust
