#pragma once
// Basic credentials checked against the local users of the authentication settings.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace auth::basic {

struct result {
    std::string user_name;  // empty when the check failed
    bool from_cache = false;
};

class verifier {
public:
    virtual ~verifier() = default;
    // payload: the part of a Basic Proxy-Authorization value after the scheme name.
    virtual result verify(const std::string& payload) = 0;
};

// The stored form of a password: PBKDF2-HMAC-SHA-1 over the password, salted with
// "<user>:<password>" padded with "=" to 8 bytes, 1000 rounds, 64 bytes, in base64.
// Empty when the digest cannot be computed.
std::string stored_digest(std::string_view user, std::string_view password);

class verifier2 final : public verifier {
public:
    using clock = std::function<std::int64_t()>;  // whole seconds since the epoch

    verifier2(std::map<std::string, std::string> users, bool cache_enable, std::int64_t cache_ttl,
              clock now = {});
    result verify(const std::string& payload) override;

private:
    std::mutex mutex_;
    std::map<std::string, std::string> users_;  // user name -> stored digest (secret)
    bool cache_enable_;
    std::int64_t cache_ttl_;
    // SHA-256 of a payload -> (expiry, user name). Holds successes only.
    std::map<std::string, std::pair<std::int64_t, std::string>> cache_;
    clock now_;
};

}  // namespace auth::basic
