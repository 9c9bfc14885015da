#pragma once

#include <boost/json/fwd.hpp>

#include "include.core/flt/rules.hpp"

namespace flt {

namespace adapt {
void load_rule(rule& r, const boost::json::value& value);
}

}  // namespace flt
