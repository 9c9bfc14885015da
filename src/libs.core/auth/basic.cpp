#include "libs.core/auth/basic.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <chrono>
#include <vector>

#include "libs.core/protocol/base64.hpp"

namespace auth::basic {

namespace {

constexpr int digest_rounds = 1000;
constexpr std::size_t digest_bytes = 64;

std::string sha256(const std::string& text) {
    unsigned char out[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out);
    return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

std::int64_t system_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Compares without an early exit, so the time taken does not tell how much of a digest matched.
bool same_text(const std::string& a, const std::string& b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string stored_digest(std::string_view user, std::string_view password) {
    std::string salt;
    salt.reserve(user.size() + 1 + password.size() + 8);
    salt.append(user).append(1, ':').append(password);
    if (salt.size() < 8) salt.append(8 - salt.size(), '=');
    std::vector<std::uint8_t> out(digest_bytes);
    if (password.size() > static_cast<std::size_t>(INT32_MAX) || salt.size() > static_cast<std::size_t>(INT32_MAX))
        return {};
    if (PKCS5_PBKDF2_HMAC_SHA1(password.data(), static_cast<int>(password.size()),
                               reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                               digest_rounds, static_cast<int>(out.size()), out.data()) != 1)
        return {};
    auto text = base64::encode(out);
    OPENSSL_cleanse(out.data(), out.size());
    OPENSSL_cleanse(salt.data(), salt.size());
    return text;
}

verifier2::verifier2(std::map<std::string, std::string> users, bool cache_enable, std::int64_t cache_ttl, clock now)
    : users_(std::move(users)), cache_enable_(cache_enable), cache_ttl_(cache_ttl),
      now_(now ? std::move(now) : clock(system_seconds)) {}

result verifier2::verify(const std::string& payload) {
    if (payload.empty()) return {};
    std::string decoded = base64::decode_to_string(payload);
    const auto colon = decoded.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == decoded.size()) {
        OPENSSL_cleanse(decoded.data(), decoded.size());
        return {};
    }
    const std::string user = decoded.substr(0, colon);
    const std::string_view password = std::string_view(decoded).substr(colon + 1);

    std::lock_guard lock(mutex_);
    result answer;
    const auto found = users_.find(user);
    if (found != users_.end()) {
        const std::string key = cache_enable_ ? sha256(payload) : std::string();
        bool answered = false;
        if (cache_enable_) {
            if (const auto hit = cache_.find(key); hit != cache_.end()) {
                if (hit->second.first >= now_()) {
                    answer = {hit->second.second, true};
                    answered = true;
                } else {
                    cache_.erase(hit);
                }
            }
        }
        if (!answered) {
            const std::string presented = stored_digest(user, password);
            if (!presented.empty() && same_text(presented, found->second)) {
                if (cache_enable_) cache_[key] = {now_() + cache_ttl_, found->first};
                answer = {found->first, false};
            }
        }
    }
    OPENSSL_cleanse(decoded.data(), decoded.size());
    return answer;
}

}  // namespace auth::basic
