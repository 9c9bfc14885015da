#pragma once

#include <boost/json/fwd.hpp>

#include "include.core/flt/rules.hpp"

namespace flt {

namespace blt {
void load_rule(rule& r, const boost::json::value& value);  // a JSON boolean
}

}  // namespace flt
