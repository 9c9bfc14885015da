#pragma once
// The part loaders of the engines configuration. Each takes the installation's etc and var folders
// and returns its part; `flt::cfg::factory::load` (engines_config.hpp) runs them all in a fixed order.
// They only read small settings files and test which data files exist: no engine is built here.
#include <map>
#include <set>
#include <string>
#include <utility>

#include <boost/json/fwd.hpp>

#include "libs.core/flt/engines_config.hpp"

namespace flt::cfg {

// A definition list (etc/adblock.json, ...): a JSON array of {"id", "format"} objects, keyed by id; a
// later element with the same id replaces an earlier one. An id is one plain folder name
// ([A-Za-z0-9._-]+, not "." or ".."): anything else would lead the data path out of its module folder.
struct definitions_loader {
    static std::map<std::string, definition> load(const std::string& path);

private:
    static void load_definitions(const std::string& path, const boost::json::array& array,
                                 std::map<std::string, definition>& out);
};

// var/spool/<module>/<id>/easylist of every definition of etc/<module>.json whose list is present.
struct easylist_factory {
    static std::set<std::string> load(const std::string& module, const std::string& etc, const std::string& var);
};

struct adblock_factory {
    static easylist_engine load(const std::string& etc, const std::string& var);
};
struct privacy_factory {
    static easylist_engine load(const std::string& etc, const std::string& var);
};
struct adapt_factory {
    static std::string load(const std::string& etc, const std::string& var);
};
struct geoip_factory {
    static std::set<std::string> load(const std::string& etc, const std::string& var);
};
struct categories_factory {
    static categories_engine load(const std::string& etc, const std::string& var);
};
struct custom_factory {
    static std::set<std::pair<std::string, std::string>> load(const std::string& etc, const std::string& var);
};
struct dynamic_factory {
    static dynamic_engine load(const std::string& etc, const std::string& var);

private:
    static dynamic_engine load_dynamic(const std::string& path, const boost::json::object& o, const std::string& var);
};
struct adult_factory {
    static adult_engine load(const std::string& etc, const std::string& var);
};
struct safesearch_factory {
    static std::string load(const std::string& etc, const std::string& var);
};
struct gray_factory {
    static gray_engine load(const std::string& etc, const std::string& var);

private:
    static gray_engine load_gray(const boost::json::object& o);
};
struct gsb_factory {
    static gsb_engine load(const std::string& etc, const std::string& var);
};
struct av_factory {
    static av_engine load(const std::string& etc, const std::string& var);
};
struct apps_factory {
    static std::set<std::string> load(const std::string& etc, const std::string& var);
};

}  // namespace flt::cfg

// The data files that must be present: a missing one fails the load.
namespace core::cfg {
struct iwf_factory {
    static std::set<std::string> load(const std::string& etc, const std::string& var);
};
struct ctiru_factory {
    static std::set<std::string> load(const std::string& etc, const std::string& var);
};
}  // namespace core::cfg

namespace core::config {
struct files_loader {
    static std::set<std::string> load(const std::string& etc, const std::string& var);
};
}  // namespace core::config
