#pragma once

#include <boost/json/fwd.hpp>

#include "include.core/flt/rules.hpp"

namespace flt {

namespace tenants {
struct loader {
    // Fills the header values from the object of `tenants.json`.
    void load(rule& r, const boost::json::value& value) const;
};
}

}  // namespace flt
