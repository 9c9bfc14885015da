#pragma once

#include <boost/json/fwd.hpp>

#include "include.core/flt/rules.hpp"

namespace flt {

namespace cats {
// `block_noncategorized_domains`, then the names of `blocked_categories` as a category mask.
void load_rule(rule& r, const boost::json::value& value);
}

}  // namespace flt
