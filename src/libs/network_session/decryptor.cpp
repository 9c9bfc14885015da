#include "libs.core/protocol/target.hpp"
#include "libs/network_session/interception.hpp"
#include "libs/network_session/processor.hpp"
#include "libs/network_session/states.hpp"

namespace network {

namespace {

std::string ascii_lower(std::string text) {
    for (auto& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Targets are compared with hosts in their canonical form ("127.1" is 127.0.0.1, "a.b." is a.b).
std::string canonical_target(std::string name) {
    std::string canonical;
    if (http::canonical_host(name, canonical)) return canonical;
    return name;
}

}  // namespace

decryptor::decryptor(std::shared_ptr<network::session> session) : session_(std::move(session)) {
    if (!session_) throw OSTRANY_PROXY_ERROR("session is null");
    OSTRANY_SESSION_DEBUG(session_, "constructed");
    const auto& settings = session_->settings->decryption;
    mode_ = settings.mode;
    trusted_ = settings.trusted;
    if (mode_ != 0) {
        for (const auto& entry : settings.targets) add_target(entry);
    }
    OSTRANY_SESSION_DEBUG(session_, "decryption mode for this session is " + std::to_string(mode_));
}

void decryptor::add_target(const std::string& entry) {
    auto name = ascii_lower(entry);
    if (name.empty()) return;
    if (name.front() == '.') {
        if (name.size() > 2 && name.back() == '.') name.pop_back();
        if (name.size() > 1) suffix_targets_.insert(name);
        const auto bare = name.substr(1);
        if (!bare.empty() && bare.find('.') != std::string::npos) exact_targets_.insert(canonical_target(bare));
        return;
    }
    exact_targets_.insert(canonical_target(std::move(name)));
}

std::pair<bool, std::string> decryptor::is_always_target(const std::string& host) const {
    if (host.empty()) return {false, {}};
    const auto name = canonical_target(ascii_lower(host));
    if (exact_targets_.contains(name)) return {true, name};
    return find_target(name);
}

std::pair<bool, std::string> decryptor::find_target(const std::string& host) const {
    if (suffix_targets_.empty() || host.empty()) return {false, {}};
    auto p = host.rfind('.');
    while (p != std::string::npos) {
        auto suffix = host.substr(p);
        if (suffix_targets_.contains(suffix)) return {true, std::move(suffix)};
        if (p <= 1) return {false, {}};
        p = host.rfind('.', p - 1);
    }
    return {false, {}};
}

bool decryptor::should_decrypt(const br::request& request) {
    if (mode_ == 0) return false;
    const auto host = http::get_host(request);
    if (is_always_target(host).first) {
        OSTRANY_SESSION_DEBUG(session_, "host is always decryption target - DECRYPTING");
        return true;
    }
    OSTRANY_SESSION_DEBUG(session_, "host is NOT an always decryption target - need to check the decryption mode...");
    if (mode_ == 1) {
        OSTRANY_SESSION_DEBUG(session_, "host is not part of always decryption targets and decryption mode is "
                                        "'targeted' so NOT decrypting");
        return false;
    }
    if (session_->policy && session_->policy->skip_decrypt()) {
        OSTRANY_SESSION_DEBUG(session_, "policy is set to skip decryption, so we are NOT decrypting");
        return false;
    }
    const auto categories = static_cast<std::uint64_t>(request.categories);
    if (categories != 0 && (categories & ~trusted_) == 0) {
        OSTRANY_SESSION_DEBUG(session_, "request is part of is_trusted categories - NOT decrypting");
        return false;
    }
    if (request.excludes & 0x1U) {
        OSTRANY_SESSION_DEBUG(session_, "request is excluded from decryption - NOT decrypting");
        return false;
    }
    OSTRANY_SESSION_DEBUG(session_, "request is to be decrypted - DECRYPTING");
    return true;
}

}  // namespace network
