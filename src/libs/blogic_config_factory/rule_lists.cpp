// The item and string lists, the list identifiers, the blocklist switches and the advanced rules text.
#include "libs/blogic_config_factory/rule_loaders.hpp"

#include <stdexcept>

#include <boost/json/value.hpp>

#include "include.core/utility/json/place.hpp"
#include "include.core/utility/json/required.hpp"
#include "include.core/utility/text/text.hpp"
#include "include.core/utility/text/base64.hpp"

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

namespace flt::urlb {

void load_rule(rule& r, const boost::json::value& value) {
    const auto lists = load_string_list(value, "a list of list identifiers");
    r.clear();
    r.insert(lists.begin(), lists.end());
}

}  // namespace flt::urlb

namespace flt::blt {

void load_rule(rule& r, const boost::json::value& value) {
    if (!value.is_bool()) utility::json::refuse(value, "json - a blocklist switch must be true or false");
    r = value.get_bool();
}

}  // namespace flt::blt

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

namespace flt::adv {

void load_rule(rule& r, const boost::json::value& value) {
    const auto text = utility::json::get_string(utility::json::as_object(value, "key \"block_advanced\""), "value");
    if (text.empty()) return;
    r += base64::decode_to_string(text);
}

}  // namespace flt::adv
