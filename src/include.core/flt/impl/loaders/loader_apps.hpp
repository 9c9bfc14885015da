#pragma once

#include <boost/json/fwd.hpp>

#include "include.core/flt/rules.hpp"

namespace flt {

namespace app {
// An array of items: the trimmed, non-empty value of each enabled item.
void load_rule(rule& r, const boost::json::value& value);
}

}  // namespace flt
