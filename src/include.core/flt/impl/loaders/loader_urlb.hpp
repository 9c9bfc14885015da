#pragma once

#include <boost/json/fwd.hpp>

#include "include.core/flt/rules.hpp"

namespace flt {

namespace urlb {
// An array of list identifiers (a string list) replaces the set.
void load_rule(rule& r, const boost::json::value& value);
}

}  // namespace flt
