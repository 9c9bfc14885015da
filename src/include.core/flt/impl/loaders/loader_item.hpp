#pragma once
// Items and string lists of the rule configuration.
#include <string>
#include <vector>

#include <boost/json/fwd.hpp>

#include "include.core/flt/rules.hpp"

namespace flt {

// `value`, `comment` and `enable`, all required, read in that order.
void load_item(item& it, const boost::json::value& value);

// An array of strings, each trimmed, the empty ones dropped, in array order.
std::vector<std::string> load_string_list(const boost::json::value& value, const char* what);

}  // namespace flt
