#include "include.core/flt/impl/loaders/loader_phr.hpp"

#include <stdexcept>

#include <boost/json/value.hpp>

#include "include.core/utility/json/required.hpp"

namespace flt::phr {

void load_rule(rule& r, const boost::json::value& value) {
    namespace json = utility::json;
    const auto& obj = json::as_object(value, "key \"block_adult\"");
    r.enable = json::get_bool(obj, "fulltext_detection_enable");
    r.maximum_size = json::get_uint64(obj, "fulltext_detection_maximum_size");
    const auto weight = json::get_uint64(obj, "fulltext_detection_maximum_weight");
    if (weight == 0) throw std::runtime_error("fulltext_detection_maximum_weight value must be > 0");
    // The weight is a signed 32-bit setting: only its low 32 bits count.
    const auto low = static_cast<std::int32_t>(static_cast<std::uint32_t>(weight));
    if (low <= 0) throw std::runtime_error("fulltext_detection_maximum_weight value must be positive and > 0");
    r.maximum_weight = low > 9999 ? 9999 : low;
}

}  // namespace flt::phr
