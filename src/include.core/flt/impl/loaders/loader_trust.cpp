#include "include.core/flt/impl/loaders/loader_trust.hpp"

#include <boost/json/value.hpp>

#include "include.core/cats/names.hpp"
#include "include.core/flt/impl/loaders/loader_item.hpp"
#include "include.core/utility/json/json.hpp"
#include "include.core/utility/json/place.hpp"
#include "include.core/utility/json/required.hpp"

namespace flt {

void load_trust(trust& t, const std::string& path) {
    const auto doc = utility::json::read_file(path);
    utility::json::located(path, doc, [&] {
        const auto& obj = utility::json::as_object(doc, "\"adult.json\"");
        t.trusted = ::cats::vector_to_int64(load_string_list(utility::json::at(obj, "trusted"), "key \"trusted\""));
    });
}

}  // namespace flt
