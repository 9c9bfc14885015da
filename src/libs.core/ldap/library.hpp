#pragma once
#include <memory>
#include <set>

#include "include.core/records/auth_config.hpp"
#include "include.core/records/directory_group.hpp"
#include "libs.core/ldap/resolver.hpp"

namespace ldap1 {

class idomain {
public:
    virtual ~idomain() = default;
    // The resolver of one policy's groups; its cache lives as long as the policy set holding it.
    virtual std::shared_ptr<iresolver> create_resolver(const std::set<group>& groups) = 0;
};

// The directory domain: the settings of the domain controllers; look-ups open their own connections.
class domain : public idomain {
public:
    // Real controllers over LDAP.
    explicit domain(options settings);
    // Another way of connecting (tests script the directory) and another clock.
    domain(options settings, connector connect, seconds_clock clock = {});

    std::shared_ptr<iresolver> create_resolver(const std::set<group>& groups) override;
    const options& settings() const noexcept { return settings_; }

private:
    options settings_;
    connector connect_;
    seconds_clock clock_;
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
