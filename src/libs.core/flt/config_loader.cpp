#include "libs.core/flt/config_loader.hpp"

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include <boost/json/value.hpp>

#include "include.core/geoip/provider.hpp"
#include "include.core/utility/json/json.hpp"
#include "include.core/utility/json/place.hpp"
#include "include.core/utility/json/required.hpp"
#include "include.core/utility/text/text.hpp"

namespace fs = std::filesystem;
namespace json = utility::json;

namespace {

std::string join(const std::string& base, std::initializer_list<std::string_view> parts) {
    fs::path p(base);
    for (const auto part : parts) p /= part;
    return p.string();
}

// Whether a file-system object is at the path (links followed). The codes that say "nothing there"
// answer false; any other failure (no permission, a loop of links) is not an answer and raises.
bool exists(const std::string& path) {
    std::error_code ec;
    static_cast<void>(fs::status(path, ec));
    if (!ec) return true;
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ||
        ec == std::errc::filename_too_long)
        return false;
    throw fs::filesystem_error("exists", path, ec);
}

// One folder name, never a way out of the module folder.
bool safe_segment(std::string_view s) {
    if (s.empty() || s == "." || s == "..") return false;
    for (const char c : s) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// A refused name as the error shows it: bytes outside printable ASCII escaped, so a name cannot forge
// log lines, and cut short, so a huge one cannot flood the log.
std::string shown_name(std::string_view s) {
    constexpr std::size_t shown = 128;
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < s.size() && i < shown; ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c >= 0x7f || c == '\\') {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xf];
        } else {
            out += static_cast<char>(c);
        }
    }
    if (s.size() > shown) out += "...";
    return out;
}

std::pair<std::string, std::string> load_bypass_token(const boost::json::value& v) {
    const auto& o = json::as_object(v, "bypass token");
    auto name = utility::text::trim(json::get_string(o, "name"));
    auto value = utility::text::trim(json::get_string(o, "value"));
    return {std::move(name), std::move(value)};
}

// Minutes in the file, seconds in the record.
std::int64_t cache_duration_seconds(const boost::json::object& o) {
    constexpr std::string_view key = "cache_duration";
    const auto& v = json::at(o, key);
    constexpr const char* out_of_range = "flt::cfg::gray_factory - cache_duration is out of range";
    boost::system::error_code ec;
    const auto minutes = v.to_number<std::int64_t>(ec);
    if (ec) {
        // A whole number too large for 64 bits is a range fault; anything else is not an integer.
        if (v.is_uint64() || (v.is_double() && std::isfinite(v.get_double()) && std::trunc(v.get_double()) == v.get_double()))
            json::refuse(v, out_of_range);
        json::refuse(v, "json - key \"cache_duration\" must be an integer within signed 64 bits");
    }
    std::int64_t seconds = 0;
    if (__builtin_mul_overflow(minutes, std::int64_t{60}, &seconds)) json::refuse(v, out_of_range);
    return seconds;
}

// The family of data files whose absence fails the load.
std::set<std::string> required_file(const std::string& path, std::string_view prefix) {
    if (!exists(path)) throw std::runtime_error(std::string(prefix) + path + "' is not accessible or does not exist");
    return {path};
}

}  // namespace

namespace flt::cfg {

std::map<std::string, definition> definitions_loader::load(const std::string& path) {
    std::map<std::string, definition> out;
    const auto array = json::load_array(path);
    json::located(path, array, [&] { load_definitions(path, array, out); });
    return out;
}

void definitions_loader::load_definitions(const std::string& path, const boost::json::array& array,
                                          std::map<std::string, definition>& out) {
    for (const auto& element : array) {
        const auto& o = json::as_object(element, "definition");
        definition d;
        d.format = json::get_string(o, "format");
        d.id = json::get_string(o, "id");
        if (!safe_segment(d.id))
            json::refuse(json::at(o, "id"),"flt::cfg::definitions_loader - invalid definition id '" + shown_name(d.id) + "' in " +
                                     path);
        const auto id = d.id;
        out.insert_or_assign(id, std::move(d));
    }
}

std::set<std::string> easylist_factory::load(const std::string& module, const std::string& etc,
                                             const std::string& var) {
    std::set<std::string> lists;
    for (const auto& [id, d] : definitions_loader::load(join(etc, {module + ".json"}))) {
        auto path = join(var, {"spool", module, id, "easylist"});
        if (exists(path)) lists.insert(std::move(path));
    }
    return lists;
}

easylist_engine adblock_factory::load(const std::string& etc, const std::string& var) {
    return {easylist_factory::load("adblock", etc, var), join(var, {"temp"})};
}

easylist_engine privacy_factory::load(const std::string& etc, const std::string& var) {
    return {easylist_factory::load("privacy", etc, var), join(var, {"temp"})};
}

std::string adapt_factory::load(const std::string&, const std::string& var) { return join(var, {"spool", "adapt"}); }

std::set<std::string> geoip_factory::load(const std::string&, const std::string& var) {
    return {join(var, {"spool", geoip::spool::module, geoip::spool::provider, geoip::spool::table_v4}),
            join(var, {"spool", geoip::spool::module, geoip::spool::provider, geoip::spool::table_v6})};
}

categories_engine categories_factory::load(const std::string&, const std::string& var) {
    categories_engine c;
    c.database = join(var, {"spool", "categories"});
    c.ai = join(var, {"spool", "categories_ai"});
    c.manual = join(var, {"spool", "categories_manual"});
    c.temp_folder = join(var, {"temp"});
    return c;
}

std::set<std::pair<std::string, std::string>> custom_factory::load(const std::string& etc, const std::string& var) {
    std::set<std::pair<std::string, std::string>> lists;
    for (const auto& [id, d] : definitions_loader::load(join(etc, {"custom.json"}))) {
        if (d.format != "hosts" && d.format != "domains") continue;
        const auto folder = join(var, {"spool", "categories_custom", id});
        if (!exists(folder)) continue;
        auto file = join(folder, {d.format});
        if (exists(file)) lists.emplace(d.format, std::move(file));
    }
    return lists;
}

dynamic_engine dynamic_factory::load(const std::string& etc, const std::string& var) {
    const auto path = join(etc, {"dynamic.json"});
    const auto o = json::load_object(path);
    return json::located(path, o, [&] { return load_dynamic(path, o, var); });
}

dynamic_engine dynamic_factory::load_dynamic(const std::string& path, const boost::json::object& o, const std::string& var) {
    dynamic_engine d;
    d.folder = join(var, {"spool", "categories_dynamic"});
    d.check_delimiters = json::get_bool(o, "check_delimiters");
    d.token_proximity = json::get_int32(o, "token_proximity");
    if (d.token_proximity < 1 || d.token_proximity > 10) d.token_proximity = 4;
    for (const auto& v : json::get_array(o, "classifiers")) {
        auto name = json::as_string(v, "classifier name");
        // The name becomes <folder>/<name>.dat: it must stay inside the folder.
        if (!safe_segment(name))
            json::refuse(v, "flt::cfg::dynamic_factory - invalid classifier name '" + shown_name(name) + "' in " +
                                     path);
        d.classifiers.insert(std::move(name));
    }
    return d;
}

adult_engine adult_factory::load(const std::string&, const std::string& var) {
    adult_engine a;
    a.weighted.insert(join(var, {"spool", "adult", "weighted.json"}));
    a.heuristics.insert(join(var, {"spool", "adult", "heuristics.json"}));
    return a;
}

std::string safesearch_factory::load(const std::string&, const std::string& var) {
    return join(var, {"spool", "adult", "safesearch.json"});
}

gray_engine gray_factory::load(const std::string& etc, const std::string&) {
    const auto path = join(etc, {"bypass.json"});
    const auto o = json::load_object(path);
    return json::located(path, o, [&] { return load_gray(o); });
}

gray_engine gray_factory::load_gray(const boost::json::object& o) {
    gray_engine g;
    for (const auto& element : json::get_array(o, "tokens")) {
        auto [name, value] = load_bypass_token(element);
        if (name.empty() || value.empty()) continue;
        g.tokens.insert_or_assign(std::move(value), std::move(name));
    }
    g.strip_www = json::get_bool(o, "strip_www");
    g.include_children = json::get_bool(o, "include_children");
    g.include_referer = json::get_bool(o, "include_referer");
    g.cache_duration = cache_duration_seconds(o);
    return g;
}

gsb_engine gsb_factory::load(const std::string& etc, const std::string&) {
    const auto path = join(etc, {"lookoutd.json"});
    const auto o = json::load_object(path);
    gsb_engine g;
    json::located(path, o, [&] {
        g.api_key = json::get_string(o, "api_key");
        g.daemon_addr = json::get_string(o, "daemon_addr");
        g.daemon_port = json::get_int32(o, "daemon_port");
        g.cache_clean = json::get_int32(o, "cache_clean");
    });
    return g;
}

av_engine av_factory::load(const std::string& etc, const std::string& var) {
    const auto path = join(etc, {"av", "avd.json"});
    const auto o = json::load_object(path);
    av_engine a;
    a.temp_folder = join(var, {"temp"});
    a.socket_folder = join(var, {"run", "rpc"});
    a.mode = json::located(path, o, [&] { return json::get_uint64(o, "mode"); });
    return a;
}

std::set<std::string> apps_factory::load(const std::string& etc, const std::string& var) {
    std::set<std::string> folders;
    for (const auto& [id, d] : definitions_loader::load(join(etc, {"apps.json"}))) {
        if (d.format != "json_v1" && d.format != "apps.json") continue;
        auto folder = join(var, {"spool", "apps", id});
        if (exists(folder) && exists(join(folder, {"apps.json"}))) folders.insert(std::move(folder));
    }
    return folders;
}

engines_config factory::load(const std::string& etc, const std::string& var) {
    engines_config c;
    c.adblock = adblock_factory::load(etc, var);
    c.privacy = privacy_factory::load(etc, var);
    c.adapt = adapt_factory::load(etc, var);
    c.iwf = core::cfg::iwf_factory::load(etc, var);
    c.ctiru = core::cfg::ctiru_factory::load(etc, var);
    c.geoip = geoip_factory::load(etc, var);
    c.files = core::config::files_loader::load(etc, var);
    c.categories = categories_factory::load(etc, var);
    c.custom = custom_factory::load(etc, var);
    c.dynamic = dynamic_factory::load(etc, var);
    c.adult = adult_factory::load(etc, var);
    c.apps = apps_factory::load(etc, var);
    c.safesearch = safesearch_factory::load(etc, var);
    c.gsb = gsb_factory::load(etc, var);
    c.av = av_factory::load(etc, var);
    c.gray = gray_factory::load(etc, var);
    return c;
}

}  // namespace flt::cfg

namespace core::cfg {

std::set<std::string> iwf_factory::load(const std::string&, const std::string& var) {
    return required_file(join(var, {"spool", "iwf", "iwflist.dat"}), "core::cfg::iwf_factory - '");
}

std::set<std::string> ctiru_factory::load(const std::string&, const std::string& var) {
    return required_file(join(var, {"spool", "ctiru", "ctiru.dat"}), "core::cfg::ctiru_factory - '");
}

}  // namespace core::cfg

namespace core::config {

std::set<std::string> files_loader::load(const std::string&, const std::string& var) {
    return required_file(join(var, {"spool", "files", "contents.json"}), "core::config::files_loader - '");
}

}  // namespace core::config
