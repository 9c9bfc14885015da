#pragma once
// The engines bundle of one configuration generation: built once, never changed, shared by every
// connection that scans with it. A filter whose engine is absent lets the request pass.
#include <memory>

#include "libs.core/flt/engines_config.hpp"

namespace flt {

// Provisional: no engine exists yet, so a bundle holds none; each engine joins it as it is built.
class engines final {};

struct engines_factory {
    // The bundle of the first build at start: the category detector, the bypass-token engine and the
    // application engine.
    static std::shared_ptr<engines> construct(const cfg::engines_config& config);
    // Every engine whose input is present; called at every creation and reload.
    static std::shared_ptr<engines> construct_all(const cfg::engines_config& config);
};

}  // namespace flt
