#include "include.core/flt/impl/loaders/loader_item.hpp"

#include <boost/json/value.hpp>

#include "include.core/utility/json/required.hpp"
#include "include.core/utility/text/text.hpp"

namespace flt {

void load_item(item& it, const boost::json::value& value) {
    const auto& obj = utility::json::as_object(value, "an item");
    it.value = utility::json::get_string(obj, "value");
    it.comment = utility::json::get_string(obj, "comment");
    it.enable = utility::json::get_bool(obj, "enable");
}

std::vector<std::string> load_string_list(const boost::json::value& value, const char* what) {
    std::vector<std::string> out;
    for (const auto& e : utility::json::as_array(value, what)) {
        auto s = utility::text::trim(utility::json::as_string(e, std::string("an element of ") + what));
        if (!s.empty()) out.push_back(std::move(s));
    }
    return out;
}

}  // namespace flt
