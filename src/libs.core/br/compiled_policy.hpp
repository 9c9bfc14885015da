#pragma once
// What one policy record is built into once per configuration generation: the record, its detectors
// and its two filter holders. Immutable and shared by every connection the policy serves; a
// connection makes only its small processor over it.
#include <memory>

#include "include.core/records/policy.hpp"
#include "libs.core/br/detectors.hpp"
#include "libs.core/br/scanners.hpp"

namespace br {

struct compiled_policy {
    cfg::policy record;
    br::detectors detectors;
    std::shared_ptr<const cscanner> requests;
    std::shared_ptr<const oscanner> responses;
};

struct compiled_policy_factory {
    // "policy_factory::construct - policy name is empty" for a nameless record; a filter factory's
    // error passes on with its text.
    static std::shared_ptr<const compiled_policy> construct(const cfg::policy& record);
};

}  // namespace br
