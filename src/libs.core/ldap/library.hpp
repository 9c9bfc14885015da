#pragma once
#include <memory>

#include "include.core/records/auth_config.hpp"

namespace ldap1 {

// The directory domain: the settings of the domain controllers; look-ups open their own connections.
class domain {
public:
    explicit domain(options settings) : settings_(std::move(settings)) {}
    virtual ~domain() = default;
    const options& settings() const noexcept { return settings_; }

private:
    options settings_;
};

class library {
public:
    virtual ~library() = default;
    virtual std::shared_ptr<domain> create_domain(const options& settings) = 0;
};

struct library_factory {
    static std::shared_ptr<library> construct(const options& settings);
};

}  // namespace ldap1
