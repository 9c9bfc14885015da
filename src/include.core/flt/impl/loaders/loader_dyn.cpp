#include "include.core/flt/impl/loaders/loader_dyn.hpp"

#include <boost/json/value.hpp>

#include "include.core/cats/names.hpp"
#include "include.core/flt/impl/loaders/loader_item.hpp"
#include "include.core/utility/json/required.hpp"

namespace flt::dyn {

void load_rule(rule& r, const boost::json::value& value) {
    namespace json = utility::json;
    const auto& obj = json::as_object(value, "key \"dynamic_categorization\"");
    r.enabled = json::get_bool(obj, "enabled");
    const auto type = json::get_uint64(obj, "classify_type");
    r.classify_type = type == 0 ? 0 : (type == 1 ? 1 : 2);
    auto percent = json::get_uint64(obj, "probability");
    if (percent > 100) percent = 40;
    r.probability = static_cast<double>(percent) / 100.0;
    r.classifiers = ::cats::vector_to_int64(load_string_list(json::at(obj, "classifiers"), "key \"classifiers\""));
}

}  // namespace flt::dyn
