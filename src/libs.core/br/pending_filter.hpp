#pragma once
// Provisional: the filter of a slot whose filter is not built yet. Inactive: every check passes and
// takes no time, and it wants no body.
#include "libs.core/flt/filter.hpp"

namespace br {

class pending_filter final : public flt::base_filter<pending_filter> {
public:
    pending_filter() : flt::base_filter<pending_filter>(false) {}
};

}  // namespace br
