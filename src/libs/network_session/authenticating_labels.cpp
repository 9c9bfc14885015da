#include "include.core/records/proxy_error.hpp"
#include "libs.core/auth/verifier.hpp"
#include "libs/network_session/authentication.hpp"

namespace network {

authenticating_labels::authenticating_labels(session_ptr hold, const session_services& services, transaction& tx)
    : hold_(std::move(hold)), services_(services), tx_(tx) {
    if (!services_.verifier) throw OSTRANY_PROXY_ERROR("verifier is null");
    OSTRANY_SESSION_DEBUG(services_, "constructed");
}

void authenticating_labels::authenticate(std::string extra) {
    extra_ = std::move(extra);
    authentication_completed(services_.verifier->verify_label(tx_.flow().meta.user_ip));
}

void authenticating_labels::authentication_completed(const std::string& label) {
    OSTRANY_SESSION_DEBUG(services_, "authentication_completed, label: " + label);
    auto& meta = tx_.flow().meta;
    meta.user_name = label;
    meta.auth_package = labels_package;
    steps::switch_policy(hold_, [self = shared_from_this()] {
        remove_proxy_authorization(self->tx_.request());
        steps::scan_proxy_request_head(self->hold_, std::move(self->extra_));
    });
}

}  // namespace network
