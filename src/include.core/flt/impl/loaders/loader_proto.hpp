#pragma once

#include <boost/json/fwd.hpp>

#include "include.core/flt/rules.hpp"

namespace flt {

namespace proto {
// From the whole `rules` object of a policy: destination names, patterns, HTTP checks and addresses.
void load_rule(rule& r, const boost::json::value& value);
}

}  // namespace flt
