#pragma once
// The front through which every session reaches the label and Basic verifiers. Built once at
// start from the authentication settings and shared by all sessions.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "include.core/records/auth_config.hpp"
#include "libs.core/auth/basic.hpp"
#include "libs.core/auth/labels.hpp"
#include "libs.core/auth/negotiate.hpp"

namespace auth {

class verifier {
public:
    virtual ~verifier() = default;
    // The user name the client address stands for, or an empty text.
    virtual std::string verify_label(const std::string& address) = 0;
    // Checks the payload of a Basic Proxy-Authorization value; a non-empty user_name is success.
    virtual basic::result verify_basic(const std::string& payload) = 0;
    // The Basic answer when no digest is needed (see basic::verifier2::verify_quickly).
    virtual std::optional<basic::result> verify_basic_quickly(const std::string& payload) = 0;
    // The verifier of a new Negotiate exchange, on the credentials this front acquired for all of
    // them; throws std::runtime_error when they cannot be acquired.
    virtual std::shared_ptr<negotiate::verifier> negotiate_verifier() = 0;
};

class verifier_impl final : public verifier {
public:
    verifier_impl(std::shared_ptr<basic::verifier2> basic, std::shared_ptr<labels::verifier1> labels)
        : basic_(std::move(basic)), labels_(std::move(labels)) {}
    std::string verify_label(const std::string& address) override;
    basic::result verify_basic(const std::string& payload) override;
    std::optional<basic::result> verify_basic_quickly(const std::string& payload) override;
    std::shared_ptr<negotiate::verifier> negotiate_verifier() override;

private:
    std::mutex mutex_;  // held only while a pointer is copied
    std::shared_ptr<basic::verifier2> basic_;
    std::shared_ptr<labels::verifier1> labels_;
    std::shared_ptr<const negotiate::credentials> negotiate_;  // empty until the first exchange
    std::mutex acquiring_;  // one acquisition at a time, outside mutex_
};

struct verifier_factory {
    static std::shared_ptr<verifier> construct(const verifier_config& config);
};

}  // namespace auth
