// The category masks: the categories and dynamic-categorisation rules and the trusted categories.
#include "libs/blogic_config_factory/rule_loaders.hpp"

#include <boost/json/value.hpp>

#include "include.core/cats/names.hpp"
#include "include.core/utility/json/json.hpp"
#include "include.core/utility/json/place.hpp"
#include "include.core/utility/json/required.hpp"

namespace flt::cats {

void load_rule(rule& r, const boost::json::value& value) {
    const auto& obj = utility::json::as_object(value, "key \"block_categories\"");
    r.block_noncategorized_domains = utility::json::get_bool(obj, "block_noncategorized_domains");
    r.blocked_categories =
        ::cats::vector_to_int64(load_string_list(utility::json::at(obj, "blocked_categories"), "key \"blocked_categories\""));
}

}  // namespace flt::cats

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

namespace flt {

void load_trust(trust& t, const std::string& path) {
    const auto doc = utility::json::read_file(path);
    utility::json::located(path, doc, [&] {
        const auto& obj = utility::json::as_object(doc, "\"adult.json\"");
        t.trusted = ::cats::vector_to_int64(load_string_list(utility::json::at(obj, "trusted"), "key \"trusted\""));
    });
}

}  // namespace flt
