#include "include.core/flt/impl/loaders/loader_apps.hpp"

#include <boost/json/value.hpp>

#include "include.core/flt/impl/loaders/loader_item.hpp"
#include "include.core/utility/json/required.hpp"
#include "include.core/utility/text/text.hpp"

namespace flt::app {

void load_rule(rule& r, const boost::json::value& value) {
    for (const auto& e : utility::json::as_array(value, "key \"block_apps\"")) {
        item it;
        load_item(it, e);
        if (!it.enable) continue;
        auto name = utility::text::trim(it.value);
        if (!name.empty()) r.insert(std::move(name));
    }
}

}  // namespace flt::app
