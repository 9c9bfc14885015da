#include <memory>
#include <mutex>
#include <vector>

#include "include.core/utility/text/text.hpp"
#include "libs.core/br/policy.hpp"
#include "libs.core/protocol/target.hpp"
#include "libs/network_session/decryptor.hpp"

namespace network {

namespace {

using utility::text::ascii_lower;

// Targets are compared with hosts in their canonical form ("127.1" is 127.0.0.1, "a.b." is a.b).
std::string canonical_target(std::string name) {
    std::string canonical;
    if (http::canonical_host(name, canonical)) return canonical;
    return name;
}

// The target sets of a listener's settings, filed once and shared: a long list would otherwise be
// filed again for every request.
std::shared_ptr<const decryptor::targets> targets_of(const std::shared_ptr<const listener_config>& settings) {
    struct kept {
        std::weak_ptr<const listener_config> settings;
        std::shared_ptr<const decryptor::targets> targets;
    };
    static std::mutex lock;
    static std::vector<kept> cache;  // one entry per live listener's settings
    const auto same = [&](const kept& k) { return !k.settings.owner_before(settings) && !settings.owner_before(k.settings); };
    {
        const std::lock_guard hold(lock);
        for (const auto& k : cache)
            if (same(k) && !k.settings.expired()) return k.targets;
    }
    auto built = std::make_shared<decryptor::targets>();
    for (const auto& entry : settings->decryption.targets) built->add(entry);
    const std::lock_guard hold(lock);
    std::erase_if(cache, [&](const kept& k) { return k.settings.expired() || same(k); });
    if (cache.size() >= 64) cache.erase(cache.begin());  // sessions with settings of their own
    cache.push_back({settings, built});
    return built;
}

}  // namespace

decryptor::decryptor(const session_services& services, const transaction& tx) : services_(services), tx_(tx) {
    OSTRANY_SESSION_DEBUG(services_, "constructed");
    const auto& settings = services_.settings->decryption;
    mode_ = settings.mode;
    trusted_ = settings.trusted;
    if (mode_ != 0) targets_ = targets_of(services_.settings);
    OSTRANY_SESSION_DEBUG(services_, "decryption mode for this session is " + std::to_string(mode_));
}

void decryptor::add_target(const std::string& entry) {
    // The sets may be shared with other sessions: this one changes a copy of its own.
    auto own = std::make_shared<targets>(targets_ ? *targets_ : targets{});
    own->add(entry);
    targets_ = std::move(own);
}

void decryptor::targets::add(const std::string& entry) {
    auto name = ascii_lower(entry);
    if (name.empty()) return;
    if (name.front() == '.') {
        if (name.size() > 2 && name.back() == '.') name.pop_back();
        if (name.size() > 1) suffix.insert(name);
        const auto bare = name.substr(1);
        if (!bare.empty() && bare.find('.') != std::string::npos) exact.insert(canonical_target(bare));
        return;
    }
    exact.insert(canonical_target(std::move(name)));
}

std::pair<bool, std::string> decryptor::is_always_target(const std::string& host) const {
    if (host.empty()) return {false, {}};
    const auto name = canonical_target(ascii_lower(host));
    if (targets_ && targets_->exact.contains(name)) return {true, name};
    return find_target(name);
}

std::pair<bool, std::string> decryptor::find_target(const std::string& host) const {
    if (!targets_ || targets_->suffix.empty() || host.empty()) return {false, {}};
    auto p = host.rfind('.');
    while (p != std::string::npos) {
        auto suffix = host.substr(p);
        if (targets_->suffix.contains(suffix)) return {true, std::move(suffix)};
        if (p <= 1) return {false, {}};
        p = host.rfind('.', p - 1);
    }
    return {false, {}};
}

bool decryptor::should_decrypt(const br::request& request) {
    if (mode_ == 0) return false;
    const auto host = http::get_host(request);
    if (is_always_target(host).first) {
        OSTRANY_SESSION_DEBUG(services_, "host is always decryption target - DECRYPTING");
        return true;
    }
    OSTRANY_SESSION_DEBUG(services_, "host is NOT an always decryption target - need to check the decryption mode...");
    if (mode_ == 1) {
        OSTRANY_SESSION_DEBUG(services_, "host is not part of always decryption targets and decryption mode is "
                                        "'targeted' so NOT decrypting");
        return false;
    }
    if (tx_.policy().skip_decrypt()) {
        OSTRANY_SESSION_DEBUG(services_, "policy is set to skip decryption, so we are NOT decrypting");
        return false;
    }
    const auto categories = static_cast<std::uint64_t>(request.categories);
    if (categories != 0 && (categories & ~trusted_) == 0) {
        OSTRANY_SESSION_DEBUG(services_, "request is part of is_trusted categories - NOT decrypting");
        return false;
    }
    if (request.excludes & 0x1U) {
        OSTRANY_SESSION_DEBUG(services_, "request is excluded from decryption - NOT decrypting");
        return false;
    }
    OSTRANY_SESSION_DEBUG(services_, "request is to be decrypted - DECRYPTING");
    return true;
}

}  // namespace network
