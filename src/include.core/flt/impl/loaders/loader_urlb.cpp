#include "include.core/flt/impl/loaders/loader_urlb.hpp"

#include <boost/json/value.hpp>

#include "include.core/flt/impl/loaders/loader_item.hpp"

namespace flt::urlb {

void load_rule(rule& r, const boost::json::value& value) {
    const auto lists = load_string_list(value, "a list of list identifiers");
    r.clear();
    r.insert(lists.begin(), lists.end());
}

}  // namespace flt::urlb
