#include "libs.core/flt/engines.hpp"

namespace flt {

namespace {

// Provisional: the engines arrive with the filter work; a filter whose engine is missing lets traffic pass.
class engines1 final : public engines {
public:
    explicit engines1(bool minimal) : minimal_(minimal) {}
    bool minimal() const override { return minimal_; }

private:
    bool minimal_;
};

}  // namespace

cfg::config cfg::factory::load(const std::string& etc, const std::string& var) { return config{etc, var}; }

std::shared_ptr<engines> engines_factory::construct(const cfg::config&) { return std::make_shared<engines1>(true); }

std::shared_ptr<engines> engines_factory::construct_all(const cfg::config&) {
    return std::make_shared<engines1>(false);
}

}  // namespace flt
