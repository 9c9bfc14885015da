#pragma once
// The loader of one policy element of policies.json.
#include <string>

#include <boost/json/fwd.hpp>

#include "include.core/records/policy.hpp"

namespace br::cfg {

class policy_loader {
public:
    // `temp`: the proxy's temporary folder under `var`.
    policy_loader(std::string etc, std::string var, std::string temp)
        : etc_(std::move(etc)), var_(std::move(var)), temp_(std::move(temp)) {}

    // Every key is required and read in a fixed order, which decides the error a faulty policy reports.
    // The record is returned whatever its `enabled` flag says.
    policy load(const settings::replicated& settings, const boost::json::value& value) const;

    static void warn_unknown_categories(const std::string& policy, const boost::json::object& rules);
    static gl::config load_bypass(const boost::json::value& value);
    static scanning load_scanning(const boost::json::value& value);
    static schedule load_schedule(const boost::json::value& value);
    // Adds every entry of `source` whose key `target` lacks; the target's own entries keep their flags.
    static void merge_exclusions(wl::config& target, const wl::config& source);

private:
    std::string etc_;
    std::string var_;
    std::string temp_;
};

}  // namespace br::cfg
