#include "libs.core/auth/labels.hpp"

namespace auth::labels {

std::string verifier1::verify(const std::string& address) {
    std::lock_guard lock(mutex_);
    const auto found = labels_.find(address);
    return found == labels_.end() ? std::string() : found->second;
}

}  // namespace auth::labels
