#include "include.core/flt/impl/loaders/loader_htm.hpp"

#include <boost/json/value.hpp>

#include "include.core/utility/json/required.hpp"

namespace flt::htm {

void load_options(options& o, const boost::json::value& value) {
    namespace json = utility::json;
    const auto& obj = json::as_object(value, "key \"html\"");
    o.scan_javascript = json::get_bool(obj, "scan_javascript");
    o.scan_css = json::get_bool(obj, "scan_css");
    o.scan_links = json::get_bool(obj, "scan_links");
    o.parse_links = json::get_bool(obj, "parse_links");
    o.debug = json::get_bool(obj, "debug");
    o.mangle_id = json::get_bool(obj, "mangle_id");
    o.mangle_class = json::get_bool(obj, "mangle_class");
    o.mangle_all = json::get_bool(obj, "mangle_all");
}

}  // namespace flt::htm
