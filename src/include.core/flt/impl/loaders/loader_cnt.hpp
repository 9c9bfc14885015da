#pragma once

#include <boost/json/fwd.hpp>

#include "include.core/flt/rules.hpp"

namespace flt {

namespace cnt {
// From the whole `rules` object of a policy.
void load_rule(rule& r, const boost::json::value& value);
}

}  // namespace flt
