#include "libs.core/auth/verifier.hpp"
#include "libs/network_session/authentication.hpp"
#include "libs/network_session/road.hpp"

namespace network {

authenticating_labels::authenticating_labels(std::shared_ptr<network::session> session)
    : session_(std::move(session)) {
    if (!session_->flow.request) throw OSTRANY_PROXY_ERROR("flow request is null");
    if (!session_->verifier) throw OSTRANY_PROXY_ERROR("verifier is null");
    if (session_->flow.style != br::proxy_style) throw OSTRANY_PROXY_ERROR("flow style is not proxy style");
    OSTRANY_SESSION_DEBUG(session_, "constructed");
}

void authenticating_labels::authenticate(std::string extra) {
    extra_ = std::move(extra);
    authentication_completed(session_->verifier->verify_label(session_->flow.meta.user_ip));
}

void authenticating_labels::authentication_completed(const std::string& label) {
    OSTRANY_SESSION_DEBUG(session_, "authentication_completed, label: " + label);
    session_->flow.meta.user_name = label;
    session_->flow.meta.auth_package = labels_package;
    switch_policy(session_, [self = shared_from_this()] {
        remove_proxy_authorization(*self->session_->flow.request);
        std::make_shared<scanning_proxy_request_headers>(self->session_)->scan_headers(std::move(self->extra_));
    });
}

}  // namespace network
