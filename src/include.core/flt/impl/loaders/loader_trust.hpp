#pragma once
#include <string>

#include <boost/json/fwd.hpp>

#include "include.core/flt/rules.hpp"

namespace flt {

// The category mask of the `trusted` names of the `adult.json` file at `path`.
void load_trust(trust& t, const std::string& path);

}  // namespace flt
