#include "services/updates/runners/module.hpp"

#include "include.core/utility/log/log.hpp"

namespace runners {

Outcome Module::Retrieve() {
    utility::log_line(">>>");
    utility::logf(">>> updating {} module ...", name_);
    utility::log_line(">>>");
    if (!enable_) {
        utility::log_line("module is disabled, nothing to do");
        return Outcome{up_to_date, {}, true};
    }
    return retrieve_enabled();
}

}  // namespace runners
