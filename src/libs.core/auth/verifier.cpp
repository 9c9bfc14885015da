#include "libs.core/auth/verifier.hpp"

namespace auth {

namespace {

// Provisional: keeps the settings; the Basic, label and Negotiate verifiers come with authentication.
class verifier_impl final : public verifier {
public:
    explicit verifier_impl(verifier_config config) : config_(std::move(config)) {}

private:
    verifier_config config_;
};

}  // namespace

std::shared_ptr<verifier> verifier_factory::construct(const verifier_config& config) {
    return std::make_shared<verifier_impl>(config);
}

}  // namespace auth
