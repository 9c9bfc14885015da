#pragma once
// The parts of one policy's load that stand on their own: its schedules and the merge of shared exclusions.
#include <boost/json/fwd.hpp>

#include "libs/blogic_config_factory/exclusions.hpp"
#include "libs/blogic_config_factory/schedule.hpp"

namespace br::cfg {

struct policy_loader {
    static schedule load_schedule(const boost::json::value& value);
    // Adds every entry of `source` whose key `target` lacks; the target's own entries keep their flags.
    static void merge_exclusions(wl::config& target, const wl::config& source);
};

}  // namespace br::cfg
