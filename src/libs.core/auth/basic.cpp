#include "libs.core/auth/basic.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <chrono>
#include <vector>

#include "include.core/utility/text/base64.hpp"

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

// The user and password of strict Base64 credentials (a text with anything behind its padding is
// refused, not cut short); the decoded text is wiped when the value goes.
class decoded_credentials {
public:
    explicit decoded_credentials(const std::string& payload) {
        if (payload.empty()) return;
        auto decoded = base64::decode_strict(payload);
        if (!decoded) return;
        text_ = std::move(*decoded);
        const auto colon = text_.find(':');
        if (colon == std::string::npos || colon == 0 || colon + 1 == text_.size()) return;
        user = std::string_view(text_).substr(0, colon);
        password = std::string_view(text_).substr(colon + 1);
        valid = true;
    }
    ~decoded_credentials() { OPENSSL_cleanse(text_.data(), text_.size()); }
    decoded_credentials(const decoded_credentials&) = delete;
    decoded_credentials& operator=(const decoded_credentials&) = delete;

    bool valid = false;
    std::string_view user;
    std::string_view password;

private:
    std::string text_;
};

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

verifier2::verifier2(std::map<std::string, std::string> users, bool cache_enable, std::int64_t cache_ttl, clock now,
                     digest_function digest, std::size_t cache_capacity)
    : cache_enable_(cache_enable), cache_ttl_(cache_ttl), now_(now ? std::move(now) : clock(system_seconds)),
      digest_(digest ? std::move(digest) : digest_function(stored_digest)),
      cache_capacity_(cache_capacity < 1 ? 1 : cache_capacity) {
    for (auto& [name, digest_text] : users) users_.try_emplace(name).first->second.digest = std::move(digest_text);
}

std::optional<std::string> verifier2::cached(const std::string& key) {
    std::lock_guard lock(cache_mutex_);
    const auto hit = cache_.find(key);
    if (hit == cache_.end()) return std::nullopt;
    if (hit->second->expiry < now_()) {
        recent_.erase(hit->second);
        cache_.erase(hit);
        return std::nullopt;
    }
    recent_.splice(recent_.begin(), recent_, hit->second);
    return hit->second->user_name;
}

void verifier2::remember(const std::string& key, const std::string& user_name) {
    std::lock_guard lock(cache_mutex_);
    const auto expiry = now_() + cache_ttl_;
    if (const auto hit = cache_.find(key); hit != cache_.end()) {
        hit->second->expiry = expiry;
        hit->second->user_name = user_name;
        recent_.splice(recent_.begin(), recent_, hit->second);
        return;
    }
    recent_.push_front({key, expiry, user_name});
    cache_.emplace(key, recent_.begin());
    while (cache_.size() > cache_capacity_) {
        cache_.erase(recent_.back().key);
        recent_.pop_back();
    }
}

std::optional<result> verifier2::verify_quickly(const std::string& payload) {
    const decoded_credentials credentials(payload);
    if (!credentials.valid || users_.find(credentials.user) == users_.end()) return result{};
    if (cache_enable_)
        if (auto name = cached(sha256(payload))) return result{std::move(*name), true};
    return std::nullopt;
}

result verifier2::verify(const std::string& payload) {
    const decoded_credentials credentials(payload);
    if (!credentials.valid) return {};
    const std::string_view user = credentials.user;
    const std::string_view password = credentials.password;

    const auto found = users_.find(user);
    if (found == users_.end()) return {};
    const std::string key = cache_enable_ ? sha256(payload) : std::string();
    if (cache_enable_)
        if (auto name = cached(key)) return {std::move(*name), true};

    // Guesses at one name queue behind each other here, while cached users and other names go on.
    std::lock_guard checking(found->second.checking);
    if (cache_enable_)  // the same credentials may have been proven while this check waited
        if (auto name = cached(key)) return {std::move(*name), true};
    const std::string presented = digest_(user, password);
    if (presented.empty() || !same_text(presented, found->second.digest)) return {};
    if (cache_enable_) remember(key, found->first);
    return {found->first, false};
}

}  // namespace auth::basic
