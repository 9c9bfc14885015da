#pragma once
// A policy's `rules` object, with the shared files it draws on (`tenants.json`, `geoip.json`,
// `adult.json`, `av/avd.json`), as one rules record. The shared files are read again for every policy.
#include <string>

#include <boost/json/fwd.hpp>

#include "include.core/records/policy.hpp"

namespace br::cfg {

class rules_loader {
public:
    // `etc`: the configuration folder; `temp`: the proxy's temporary folder.
    rules_loader(std::string etc, std::string temp) : etc_(std::move(etc)), temp_(std::move(temp)) {}

    // The steps run in a fixed order, which decides the error a policy with several faults reports.
    rules load(const boost::json::value& value) const;

    void load_tenants(rules& r, const boost::json::object& value) const;
    void load_geoip(rules& r, const boost::json::object& value) const;
    void load_annoyances(rules& r, const boost::json::object& value) const;
    void load_block_lists(rules& r, const boost::json::object& value) const;
    void load_categories(rules& r, const boost::json::object& value) const;
    void load_heuristics(rules& r, const boost::json::object& value) const;
    void load_lang(rules& r, const boost::json::object& value) const;
    void load_htm(rules& r, const boost::json::object& value) const;
    void load_youtube(rules& r, const boost::json::object& value) const;
    void load_gsb(rules& r, const boost::json::object& value) const;
    void load_apps(rules& r, const boost::json::object& value) const;
    void load_custom(rules& r, const boost::json::object& value) const;
    void load_advanced(rules& r, const boost::json::object& value) const;
    void load_av(rules& r, const boost::json::object& value) const;
    void load_av_settings(rules& r, const boost::json::object& avd) const;
    void load_trust(flt::trust& t, const boost::json::object& value) const;

private:
    std::string etc_file(const char* name) const;

    std::string etc_;
    std::string temp_;
};

}  // namespace br::cfg
