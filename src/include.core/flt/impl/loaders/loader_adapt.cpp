#include "include.core/flt/impl/loaders/loader_adapt.hpp"

#include <boost/json/value.hpp>

#include "include.core/utility/json/required.hpp"

namespace flt::adapt {

void load_rule(rule& r, const boost::json::value& value) {
    const auto& obj = utility::json::as_object(value, "key \"adapt\"");
    r.adapt_css = utility::json::get_bool(obj, "adapt_css");
    r.adapt_js = utility::json::get_bool(obj, "adapt_js");
}

}  // namespace flt::adapt
