#include <vector>

#include "libs.core/br/filter_list.hpp"
#include "libs.core/flt/engines_config.hpp"
#include "libs/blogic_config_factory/policy.hpp"
#include "libs/kernel_app/construct.hpp"

namespace kernel_app {

// Each filter's own rule drops what no policy uses and the rules that name what is gone.
void prune_engines_config(flt::cfg::engines_config& config, std::vector<br::cfg::policy>& policies) {
    for (const auto& d : br::filter_list())
        if (d.prune) d.prune(config, policies);
}

}  // namespace kernel_app
