#pragma once
#include <memory>

#include "include.core/records/auth_config.hpp"

namespace auth {

// The user verifier the sessions authenticate with.
class verifier {
public:
    virtual ~verifier() = default;
};

struct verifier_factory {
    static std::shared_ptr<verifier> construct(const verifier_config& config);
};

}  // namespace auth
