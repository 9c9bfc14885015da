#include "libs.core/ldap/library.hpp"

#include "libs.core/ldap/connection.hpp"

namespace ldap1 {

namespace {

class library_impl final : public library {
public:
    std::shared_ptr<domain> create_domain(const options& settings) override {
        return std::make_shared<domain>(settings);
    }
};

}  // namespace

domain::domain(options settings) : domain(std::move(settings), protocol::ldap::connection_factory) {}

domain::domain(options settings, connector connect, seconds_clock clock)
    : settings_(std::move(settings)), connect_(std::move(connect)), clock_(std::move(clock)) {}

std::shared_ptr<iresolver> domain::create_resolver(const std::set<group>& groups) {
    return std::make_shared<resolver>(settings_, groups, connect_, clock_);
}

std::shared_ptr<library> library_factory::construct(const options&) {
    return std::make_shared<library_impl>();
}

}  // namespace ldap1
