#pragma once
// Basic credentials checked against the local users of the authentication settings.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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
    // Computes the stored form of presented credentials; stored_digest unless a test replaces it.
    using digest_function = std::function<std::string(std::string_view user, std::string_view password)>;
    static constexpr std::size_t default_cache_capacity = 10'000;

    verifier2(std::map<std::string, std::string> users, bool cache_enable, std::int64_t cache_ttl,
              clock now = {}, digest_function digest = {}, std::size_t cache_capacity = default_cache_capacity);
    result verify(const std::string& payload) override;
    // The answer when it needs no digest (a refused form, an unknown user, a cached success); empty
    // when only `verify` can tell. Cheap enough for an I/O thread.
    std::optional<result> verify_quickly(const std::string& payload);

private:
    struct account {
        std::string digest;  // secret
        // One digest computation per user name at a time; cache hits never take it.
        std::mutex checking;
    };
    struct cache_entry {
        std::string key;  // SHA-256 of the payload
        std::int64_t expiry;
        std::string user_name;
    };

    // The cached user name of a payload digest, refreshing its place; an expired entry is removed.
    std::optional<std::string> cached(const std::string& key);
    void remember(const std::string& key, const std::string& user_name);

    std::map<std::string, account, std::less<>> users_;  // fixed after construction, read without a lock
    bool cache_enable_;
    std::int64_t cache_ttl_;
    clock now_;
    digest_function digest_;
    std::size_t cache_capacity_;

    // Guards only the cache below, never held while a digest is computed. Holds successes only,
    // most recently used first; the least recently used entry goes when the capacity is reached.
    std::mutex cache_mutex_;
    std::list<cache_entry> recent_;
    std::unordered_map<std::string, std::list<cache_entry>::iterator> cache_;
};

}  // namespace auth::basic
