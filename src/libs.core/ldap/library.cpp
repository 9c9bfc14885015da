#include "libs.core/ldap/library.hpp"

namespace ldap1 {

namespace {

class library_impl final : public library {
public:
    std::shared_ptr<domain> create_domain(const options& settings) override {
        return std::make_shared<domain>(settings);
    }
};

}  // namespace

std::shared_ptr<library> library_factory::construct(const options&) {
    return std::make_shared<library_impl>();
}

}  // namespace ldap1
