// The rules of the body filters: full-text detection, contents, HTML and adaptation.
#include "libs/blogic_config_factory/rule_loaders.hpp"

#include <stdexcept>

#include <boost/json/value.hpp>

#include "include.core/utility/json/place.hpp"
#include "include.core/utility/json/required.hpp"
#include "include.core/utility/text/text.hpp"

namespace flt::phr {

void load_rule(rule& r, const boost::json::value& value) {
    namespace json = utility::json;
    const auto& obj = json::as_object(value, "key \"block_adult\"");
    r.enable = json::get_bool(obj, "fulltext_detection_enable");
    r.maximum_size = json::get_uint64(obj, "fulltext_detection_maximum_size");
    const auto weight = json::get_uint64(obj, "fulltext_detection_maximum_weight");
    const auto& at = json::at(obj, "fulltext_detection_maximum_weight");
    if (weight == 0) json::refuse(at, "fulltext_detection_maximum_weight value must be > 0");
    // The weight is a signed 32-bit setting: only its low 32 bits count.
    const auto low = static_cast<std::int32_t>(static_cast<std::uint32_t>(weight));
    if (low <= 0) json::refuse(at, "fulltext_detection_maximum_weight value must be positive and > 0");
    r.maximum_weight = low > 9999 ? 9999 : low;
}

}  // namespace flt::phr

namespace flt::cnt {

namespace {

enum class form { exact, trimmed, lowered };

// The values of the enabled items. Media types and charsets are compared lower-cased by the filter,
// so they are stored trimmed and lower-cased, and empty ones are dropped; file-name patterns are only
// trimmed; file-type identifiers stay exactly as written.
void load_items(std::set<std::string>& out, const boost::json::object& rules, const char* key, form f) {
    for (const auto& e : utility::json::get_array(rules, key)) {
        item it;
        load_item(it, e);
        if (!it.enable) continue;
        auto v = f == form::exact ? std::move(it.value) : utility::text::trim(it.value);
        if (f == form::lowered) {
            v = utility::text::ascii_lower(std::move(v));
            if (v.empty()) continue;
        }
        out.insert(std::move(v));
    }
}

}  // namespace

void load_rule(rule& r, const boost::json::value& value) {
    namespace json = utility::json;
    const auto& obj = json::as_object(value, "\"rules\"");
    load_items(r.file_names, obj, "block_file_name", form::trimmed);
    load_items(r.charsets, obj, "block_charset", form::lowered);
    load_items(r.content_types, obj, "block_content_type", form::lowered);
    load_items(r.file_contents, obj, "block_file_content", form::exact);
    r.use_url_as_filename = json::get_bool(obj, "use_url_as_filename");
    r.try_unpacking_files = json::get_bool(obj, "try_unpacking_files");
    r.max_first_bytes = json::get_uint64(obj, "max_first_bytes");
    if (r.max_first_bytes == 0) r.max_first_bytes = 256;
    const auto& size = json::get_object(obj, "block_file_size");
    r.max_size = 0;
    if (json::get_bool(size, "enable")) {
        // Mebibytes to bytes; a size beyond 64 bits of bytes is held at the largest one, never wrapped.
        const auto mib = json::get_uint64(obj, "max_size");
        r.max_size = mib > (UINT64_MAX >> 20) ? UINT64_MAX : mib << 20;
    }
}

}  // namespace flt::cnt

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

namespace flt::adapt {

void load_rule(rule& r, const boost::json::value& value) {
    const auto& obj = utility::json::as_object(value, "key \"adapt\"");
    r.adapt_css = utility::json::get_bool(obj, "adapt_css");
    r.adapt_js = utility::json::get_bool(obj, "adapt_js");
}

}  // namespace flt::adapt
