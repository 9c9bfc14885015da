#include "include.core/flt/impl/loaders/loader_adv.hpp"

#include <boost/json/value.hpp>

#include "include.core/utility/json/required.hpp"
#include "include.core/utility/text/base64.hpp"

namespace flt::adv {

void load_rule(rule& r, const boost::json::value& value) {
    const auto text = utility::json::get_string(utility::json::as_object(value, "key \"block_advanced\""), "value");
    if (text.empty()) return;
    r += base64::decode_to_string(text);
}

}  // namespace flt::adv
