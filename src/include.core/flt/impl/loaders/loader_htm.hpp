#pragma once

#include <boost/json/fwd.hpp>

#include "include.core/flt/rules.hpp"

namespace flt {

namespace htm {
void load_options(options& o, const boost::json::value& value);
}

}  // namespace flt
