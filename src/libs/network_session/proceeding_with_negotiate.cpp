#include "include.core/records/http_headers.hpp"
#include "include.core/records/proxy_error.hpp"
#include "libs/network_client/conn.hpp"
#include "libs/network_session/authentication.hpp"
#include "libs/network_session/responder.hpp"

namespace network {

proceeding_with_negotiate::proceeding_with_negotiate(session_ptr hold, const session_services& services,
                                                     browser_side& browser, transaction& tx)
    : hold_(std::move(hold)), services_(services), browser_(browser), tx_(tx) {
    OSTRANY_SESSION_DEBUG(services_, "constructed");
}

void proceeding_with_negotiate::proceed(auth::negotiate::token token, std::string extra) {
    OSTRANY_SESSION_DEBUG(services_, "proceeding with negotiate");
    drain_ = std::move(extra);
    const auto body = body_present(tx_.request());
    switch (body.kind) {
    case body_kind::no_body:
        ask_for_authentication_and_continue(token);
        return;
    case body_kind::fixed_body:
        drain_fixed_body(std::move(token), body.size);
        return;
    case body_kind::chuncked_body:
        drain_chunked_body(std::move(token));
        return;
    default:
        throw OSTRANY_PROXY_ERROR("proceeding with authentication in negotiate request with body, not yet implemented");
    }
}

void proceeding_with_negotiate::drain_fixed_body(auth::negotiate::token token, std::uint64_t expected) {
    if (drain_.size() >= expected) {
        // What follows the body is the start of the browser's next request, which carries its next token.
        if (!browser_.keep_pending(drain_.substr(static_cast<std::size_t>(expected))))
            throw OSTRANY_PROXY_ERROR("pipelined request is too large");
        drain_.clear();
        browser_.cancel_timeout();
        ask_for_authentication_and_continue(token);
        return;
    }
    const std::uint64_t dropped = drain_.size();
    drain_.clear();
    // The browser that stops sending its body is let go after the body limit.
    browser_.arm_timeout(services_.limits.body_inactivity);
    browser_.conn().async_read([self = shared_from_this(), remaining = expected - dropped, token = std::move(token)](
                                   const boost::system::error_code& ec, std::size_t n) mutable {
        self->handle_fixed_body_read_from_client(ec, n, remaining, std::move(token));
    });
}

void proceeding_with_negotiate::handle_fixed_body_read_from_client(const boost::system::error_code& error,
                                                                   std::size_t bytes_transferred,
                                                                   std::uint64_t remaining,
                                                                   auth::negotiate::token token) {
    if (error) {
        OSTRANY_SESSION_DEBUG(services_, "network error: " + error.message());
        steps::terminate(hold_, error);
        return;
    }
    browser_.conn().take_read(drain_, bytes_transferred);
    drain_fixed_body(std::move(token), remaining);
}

void proceeding_with_negotiate::drain_chunked_body(auth::negotiate::token token) {
    std::string ignored;
    const std::size_t used = decoder_.feed(drain_, ignored);
    if (decoder_.done()) {
        if (!browser_.keep_pending(drain_.substr(used))) throw OSTRANY_PROXY_ERROR("pipelined request is too large");
        drain_.clear();
        browser_.cancel_timeout();
        ask_for_authentication_and_continue(token);
        return;
    }
    drain_.clear();
    browser_.arm_timeout(services_.limits.body_inactivity);
    browser_.conn().async_read([self = shared_from_this(), token = std::move(token)](
                                   const boost::system::error_code& ec, std::size_t n) mutable {
        if (ec) {
            OSTRANY_SESSION_DEBUG(self->services_, "network error: " + ec.message());
            steps::terminate(self->hold_, ec);
            return;
        }
        self->browser_.conn().take_read(self->drain_, n);
        self->drain_chunked_body(std::move(token));
    });
}

void proceeding_with_negotiate::ask_for_authentication_and_continue(const auth::negotiate::token& token) {
    http::headers headers;
    headers.add("Proxy-Authenticate", "Negotiate " + token.payload);
    tx_.flow().timings.ttfbc.end = flow_timings::now();
    add_informational_headers(tx_, headers);
    error_reply reply;
    reply.code = 407;
    for (const auto& h : headers) reply.headers.emplace_back(h.name, h.value);
    reply.message =
        "The administrator requires all browser requests to be NEGOTIATE authenticated. Current authentication "
        "session is still in the not complete state and we need more information from you browser. We are passing "
        "an intermediate token to you, so you need to process it somehow and send us next token derived from it on "
        "this same connection. Please provide authentication credentials to continue authentication.";
    reply_ = services_.responder->select_template(reply);
    OSTRANY_SESSION_DEBUG(services_, "client <<< " + mask_credentials(reply_));
    browser_.arm_timeout(services_.limits.write_progress);
    browser_.conn().async_write(reply_, [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
        self->handle_written_to_client(ec);
    });
}

void proceeding_with_negotiate::handle_written_to_client(const boost::system::error_code& error) {
    browser_.cancel_timeout();
    tx_.flow().response = make_response(reply_);
    OSTRANY_SESSION_DEBUG(services_, "407 intermediate response written to the client, will now wait for his next "
                                     "request with more authentication tokens to continue auth");
    if (error) {
        OSTRANY_SESSION_DEBUG(services_, "network error: " + error.message());
        steps::terminate(hold_, error);
        return;
    }
    steps::complete_transaction(hold_);
}

}  // namespace network
