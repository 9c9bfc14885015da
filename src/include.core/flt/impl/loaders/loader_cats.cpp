#include "include.core/flt/impl/loaders/loader_cats.hpp"

#include <boost/json/value.hpp>

#include "include.core/cats/names.hpp"
#include "include.core/flt/impl/loaders/loader_item.hpp"
#include "include.core/utility/json/required.hpp"

namespace flt::cats {

void load_rule(rule& r, const boost::json::value& value) {
    const auto& obj = utility::json::as_object(value, "key \"block_categories\"");
    r.block_noncategorized_domains = utility::json::get_bool(obj, "block_noncategorized_domains");
    r.blocked_categories =
        ::cats::vector_to_int64(load_string_list(utility::json::at(obj, "blocked_categories"), "key \"blocked_categories\""));
}

}  // namespace flt::cats
