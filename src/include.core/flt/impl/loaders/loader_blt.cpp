#include "include.core/flt/impl/loaders/loader_blt.hpp"

#include <stdexcept>

#include <boost/json/value.hpp>

namespace flt::blt {

void load_rule(rule& r, const boost::json::value& value) {
    if (!value.is_bool()) throw std::runtime_error("json - a blocklist switch must be true or false");
    r = value.get_bool();
}

}  // namespace flt::blt
