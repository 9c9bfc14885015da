#include "libs/crypto_ca/tls_parser.hpp"
#include "libs/network_client/conn.hpp"
#include "libs/network_session/interception.hpp"
#include "libs/network_session/responder.hpp"
#include "libs/network_session/road.hpp"
#include "libs/network_session/states.hpp"
#include "libs/perf/counters.hpp"

namespace network {

std::string peek_reason_to_string(peek_reason reason) {
    switch (reason) {
        case peek_reason::to_fail: return "to_fail";
        case peek_reason::to_decrypt: return "to_decrypt";
        default: return "to_none";
    }
}

peeking_tunnel::peeking_tunnel(std::shared_ptr<network::session> session, peek_info info)
    : session_(std::move(session)), info_(std::move(info)) {
    if (!session_) throw OSTRANY_PROXY_ERROR("session is null");
    if (!session_->responder) throw OSTRANY_PROXY_ERROR("responder is null");
    OSTRANY_SESSION_DEBUG(session_, "constructed");
}

void peeking_tunnel::peek_tunnel() {
    auto& s = session_;
    OSTRANY_SESSION_DEBUG(s, "will now peek tunnel");
    if (!info_.extra.empty()) {
        // The browser did not wait for the answer: what it sent cannot be the start of TLS.
        const std::string message =
            "additional data after connect request for decrypted tunnel was found in the client socket: " + info_.extra;
        OSTRANY_SESSION_DEBUG(s, mask_credentials(message));
        fail_plain_request(s, 400, message);
        return;
    }
    s->flow.timings.ttfbc.end = flow_timings::now();

    http::headers headers;
    add_negotiate_header(*s, headers);
    add_informational_headers(*s, headers);
    headers.set("X-Ostrany-PeekReason", peek_reason_to_string(info_.reason));

    error_reply reply;
    reply.code = 200;
    reply.reason_phrase = "Connection Established";
    for (const auto& h : headers) reply.headers.emplace_back(h.name, h.value);
    connect_reply_ = s->responder->select_template(reply);
    OSTRANY_SESSION_DEBUG(s, "client <<< " + mask_credentials(connect_reply_));

    if (!s->client) throw OSTRANY_PROXY_ERROR("client is null");
    s->cancel_timeout();
    arm_timeout(s, s->limits.write_progress);
    s->client->async_write(connect_reply_, [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
        self->handle_connect_ok_sent(ec);
    });
}

void peeking_tunnel::handle_connect_ok_sent(const boost::system::error_code& error) {
    auto& s = session_;
    s->cancel_timeout();
    s->flow.response = make_response(connect_reply_);
    if (error) {
        OSTRANY_SESSION_DEBUG(s, "network error: " + error.message());
        terminate_session(s, error);
        return;
    }
    peeked_.clear();
    perf::client::tunnel_decrypted();
    if (s->settings->type == 1) {
        // The browser's connection to the proxy is TLS already: its bytes cannot be peeked at.
        process_peek({std::uint8_t{0}});
        return;
    }
    arm_timeout(s, s->limits.tunnel_browser_handshake);
    peek();
}

void peeking_tunnel::peek() {
    session_->client->async_peek([self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
        self->handle_client_peeked(ec, n);
    });
}

void peeking_tunnel::handle_client_peeked(const boost::system::error_code& error, std::size_t bytes_transferred) {
    auto& s = session_;
    if (error || bytes_transferred == 0) {
        s->cancel_timeout();
        const auto reason = error ? error : boost::system::error_code(boost::asio::error::eof);
        OSTRANY_SESSION_DEBUG(s, "peeking failed, closing connection, error: " + reason.message());
        terminate_session(s, reason);
        return;
    }
    // Each peek sees the waiting bytes from their start again, so it replaces the earlier copy.
    peeked_.clear();
    s->client->take_peeked(peeked_, bytes_transferred);
    OSTRANY_SESSION_DEBUG(s, "peeked successful, got byte buffer <<< " + peeked_);
    std::vector<std::uint8_t> records;
    try {
        records = crypto::tls::parser_factory::construct()->parse(peeked_);
    } catch (const std::exception& e) {
        s->cancel_timeout();
        OSTRANY_SESSION_DEBUG(s, std::string("cannot parse TLS data, error: ") + e.what());
        throw;
    }
    if (records.empty()) {
        peek();
        return;
    }
    s->cancel_timeout();
    process_peek(records);
}

void peeking_tunnel::process_peek(const std::vector<std::uint8_t>& records) {
    OSTRANY_SESSION_DEBUG(session_, "processing peek records");
    switch (info_.reason) {
        case peek_reason::to_decrypt:
            process_peek_to_decrypt();
            return;
        case peek_reason::to_fail:
            OSTRANY_SESSION_DEBUG(session_, "peek successful, now we need to fail the tunnel...");
            fail_tunnel_after_successful_peek(records, info_.code, info_.message);
            return;
        default:
            throw proxy_error("peeking_tunnel::process_peek - uknown reason of peeking");
    }
}

void peeking_tunnel::fail_tunnel_after_successful_peek(const std::vector<std::uint8_t>&, std::int32_t code,
                                                       const std::string& message) {
    const auto host = target_factory::parse(session_->flow.request).host;
    auto tunnel = std::make_shared<failed_tunnel>(session_);
    OSTRANY_SESSION_DEBUG(session_, "failing tunnel after peek with code '" + std::to_string(code) +
                                        "' and message '" + message + "'");
    tunnel->fail_tunnel(host, code, message);
}

void peeking_tunnel::process_peek_to_decrypt() {
    auto& s = session_;
    OSTRANY_SESSION_DEBUG(s, "peek completed successfully, will now start tunnel decryption...");
    if (!s->flow.request || s->flow.request->verdict.blocked != 0)
        throw OSTRANY_PROXY_ERROR("panic: unexpected verdict type (not forward)");
    const std::string server_name = s->target.host;
    std::make_shared<decrypted_tunnel>(s)->start(server_name, info_.origin);
}

void decrypt_and_fail_tunnel(const std::shared_ptr<network::session>& session, std::int32_t code,
                             const std::string& message) {
    OSTRANY_SESSION_DEBUG(session, "decrypt_and_fail_tunnel");
    std::make_shared<replying_with_decrypted_error>(session)->reply(code, message);
}

replying_with_decrypted_error::replying_with_decrypted_error(std::shared_ptr<network::session> session)
    : session_(std::move(session)) {
    if (!session_) throw OSTRANY_PROXY_ERROR("session is null");
    OSTRANY_SESSION_DEBUG(session_, "constructed");
}

void replying_with_decrypted_error::reply(std::int32_t code, const std::string& message) {
    peek_info info;
    info.reason = peek_reason::to_fail;
    info.code = code;
    info.message = message;
    std::make_shared<peeking_tunnel>(session_, std::move(info))->peek_tunnel();
}

}  // namespace network
