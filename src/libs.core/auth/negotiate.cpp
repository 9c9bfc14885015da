#include "libs.core/auth/negotiate.hpp"

#include <stdexcept>

#include "include.core/utility/text/base64.hpp"
#include "platform/gss/acceptor.hpp"

namespace auth::negotiate {

namespace {

// GSSAPI reports a major and a minor status where the system's package reports one code.
std::string status_text(std::uint32_t major, std::uint32_t minor) {
    return std::to_string(static_cast<std::int32_t>(major)) + " (minor " +
           std::to_string(static_cast<std::int32_t>(minor)) + ")";
}

}  // namespace

std::shared_ptr<const credentials> credentials::acquire() {
    try {
        return std::make_shared<const credentials>(std::make_shared<const gss::credentials>());
    } catch (const gss::credentials_error& e) {
        throw std::runtime_error("AcquireCredentialsHandle failed, error: " + status_text(e.major, e.minor));
    }
}

verifier3::verifier3(std::shared_ptr<const credentials> shared) {
    if (!shared) throw std::runtime_error("negotiate credentials are null");
    acceptor_ = std::make_unique<gss::acceptor>(shared->handle());
}

verifier3::~verifier3() = default;

result verifier3::accept(token& t, bool first) {
    if (t.payload.empty()) throw std::runtime_error("payload is empty in start");
    const auto input = base64::decode(t.payload);
    auto accepted = acceptor_->accept(input, first);
    using state = gss::accept_result::state;
    if (accepted.status == state::failed) {
        return {{}, "AcceptSecurityContext failed, error: " + status_text(accepted.major, accepted.minor),
                result::failed};
    }
    t.payload = accepted.output.empty() ? std::string() : base64::encode(accepted.output);
    if (accepted.status == state::complete)
        return {std::move(accepted.user_name), std::move(accepted.package), result::complete};
    return {{}, {}, result::continue_needed};
}

result verifier3::step(token& t) {
    t.transcript.emplace_back(client_mark);
    t.transcript.push_back(t.payload);
    if (t.step != 0 && t.step != 1) throw std::runtime_error("invalid token step");
    const bool first = t.step == 0;
    auto answer = accept(t, first);
    if (answer.status == result::continue_needed) {
        t.transcript.emplace_back(proxy_mark);
        t.transcript.push_back(t.payload);
        t.step = 1;
    } else if (answer.status == result::complete && !first) {
        if (!t.payload.empty()) {
            t.transcript.emplace_back(proxy_mark);
            t.transcript.push_back(t.payload);
        }
        t.step = 2;
    }
    return answer;
}

std::shared_ptr<verifier> verifier_factory::construct() { return construct(credentials::acquire()); }

std::shared_ptr<verifier> verifier_factory::construct(std::shared_ptr<const credentials> shared) {
    return std::make_shared<verifier3>(std::move(shared));
}

}  // namespace auth::negotiate
