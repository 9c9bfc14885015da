#pragma once

#include <boost/json/fwd.hpp>

#include "include.core/flt/rules.hpp"

namespace flt {

namespace adv {
// The Base64 `value` of the object, decoded and appended to the rule text.
void load_rule(rule& r, const boost::json::value& value);
}

}  // namespace flt
