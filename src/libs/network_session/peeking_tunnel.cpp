#include "include.core/records/proxy_error.hpp"
#include "libs/crypto_ca/tls_parser.hpp"
#include "libs/network_client/conn.hpp"
#include "libs/network_session/interception.hpp"
#include "libs/network_session/messages.hpp"
#include "libs/network_session/responder.hpp"
#include "libs/perf/counters.hpp"

namespace network {

std::string peek_reason_to_string(peek_reason reason) {
    switch (reason) {
        case peek_reason::to_fail: return "to_fail";
        case peek_reason::to_decrypt: return "to_decrypt";
        default: return "to_none";
    }
}

peeking_tunnel::peeking_tunnel(session_ptr hold, const session_services& services, browser_side& browser,
                               transaction& tx, peek_info info)
    : hold_(std::move(hold)), services_(services), browser_(browser), tx_(tx), info_(std::move(info)) {
    OSTRANY_SESSION_DEBUG(services_, "constructed");
}

void peeking_tunnel::peek_tunnel() {
    OSTRANY_SESSION_DEBUG(services_, "will now peek tunnel");
    if (!info_.extra.empty()) {
        // The browser did not wait for the answer: what it sent cannot be the start of TLS.
        const std::string message =
            "additional data after connect request for decrypted tunnel was found in the client socket: " + info_.extra;
        OSTRANY_SESSION_DEBUG(services_, mask_credentials(message));
        steps::fail_plain_request(hold_, 400, message);
        return;
    }
    tx_.flow().timings.ttfbc.end = flow_timings::now();

    http::headers headers;
    add_negotiate_header(browser_, tx_, headers);
    add_informational_headers(tx_, headers);
    headers.set("X-Ostrany-PeekReason", peek_reason_to_string(info_.reason));

    error_reply reply;
    reply.code = 200;
    reply.reason_phrase = "Connection Established";
    for (const auto& h : headers) reply.headers.emplace_back(h.name, h.value);
    connect_reply_ = services_.responder->select_template(reply);
    OSTRANY_SESSION_DEBUG(services_, "client <<< " + mask_credentials(connect_reply_));

    browser_.cancel_timeout();
    browser_.arm_timeout(services_.limits.write_progress);
    browser_.conn().async_write(connect_reply_,
                                [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                                    self->handle_connect_ok_sent(ec);
                                });
}

void peeking_tunnel::handle_connect_ok_sent(const boost::system::error_code& error) {
    browser_.cancel_timeout();
    tx_.flow().response = make_response(connect_reply_);
    if (error) {
        OSTRANY_SESSION_DEBUG(services_, "network error: " + error.message());
        steps::terminate(hold_, error);
        return;
    }
    peeked_.clear();
    perf::client::tunnel_decrypted();
    if (services_.settings->type == 1) {
        // The browser's connection to the proxy is TLS already: its bytes cannot be peeked at.
        process_peek({std::uint8_t{0}});
        return;
    }
    browser_.arm_timeout(services_.limits.tunnel_browser_handshake);
    peek();
}

void peeking_tunnel::peek() {
    browser_.conn().async_peek([self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
        self->handle_client_peeked(ec, n);
    });
}

void peeking_tunnel::handle_client_peeked(const boost::system::error_code& error, std::size_t bytes_transferred) {
    if (error || bytes_transferred == 0) {
        browser_.cancel_timeout();
        const auto reason = error ? error : boost::system::error_code(boost::asio::error::eof);
        OSTRANY_SESSION_DEBUG(services_, "peeking failed, closing connection, error: " + reason.message());
        steps::terminate(hold_, reason);
        return;
    }
    // Each peek sees the waiting bytes from their start again, so it replaces the earlier copy.
    peeked_.clear();
    browser_.conn().take_peeked(peeked_, bytes_transferred);
    OSTRANY_SESSION_DEBUG(services_, "peeked successful, got byte buffer <<< " + peeked_);
    std::vector<std::uint8_t> records;
    try {
        records = crypto::tls::parser_factory::construct()->parse(peeked_);
    } catch (const std::exception& e) {
        browser_.cancel_timeout();
        OSTRANY_SESSION_DEBUG(services_, std::string("cannot parse TLS data, error: ") + e.what());
        throw;
    }
    if (records.empty()) {
        peek();
        return;
    }
    browser_.cancel_timeout();
    process_peek(records);
}

void peeking_tunnel::process_peek(const std::vector<std::uint8_t>& records) {
    OSTRANY_SESSION_DEBUG(services_, "processing peek records");
    switch (info_.reason) {
        case peek_reason::to_decrypt:
            process_peek_to_decrypt();
            return;
        case peek_reason::to_fail:
            OSTRANY_SESSION_DEBUG(services_, "peek successful, now we need to fail the tunnel...");
            fail_tunnel_after_successful_peek(records, info_.code, info_.message);
            return;
        default:
            throw proxy_error("peeking_tunnel::process_peek - uknown reason of peeking");
    }
}

void peeking_tunnel::fail_tunnel_after_successful_peek(const std::vector<std::uint8_t>&, std::int32_t code,
                                                       const std::string& message) {
    const auto host = target_factory::parse(tx_.flow().request).host;
    OSTRANY_SESSION_DEBUG(services_, "failing tunnel after peek with code '" + std::to_string(code) +
                                         "' and message '" + message + "'");
    steps::fail_tunnel(hold_, host, code, message);
}

void peeking_tunnel::process_peek_to_decrypt() {
    OSTRANY_SESSION_DEBUG(services_, "peek completed successfully, will now start tunnel decryption...");
    if (tx_.request().verdict.blocked != 0) throw OSTRANY_PROXY_ERROR("panic: unexpected verdict type (not forward)");
    // The origin connector connected to the CONNECT's own target.
    steps::decrypt_tunnel(hold_, target_factory::parse(tx_.flow().request), info_.origin);
}

replying_with_decrypted_error::replying_with_decrypted_error(session_ptr hold, const session_services& services)
    : hold_(std::move(hold)) {
    OSTRANY_SESSION_DEBUG(services, "constructed");
}

void replying_with_decrypted_error::reply(std::int32_t code, const std::string& message) {
    peek_info info;
    info.reason = peek_reason::to_fail;
    info.code = code;
    info.message = message;
    steps::peek_tunnel(hold_, std::move(info));
}

}  // namespace network
