#include "libs/network_client/conn.hpp"
#include "libs/network_origin/connector.hpp"
#include "libs/network_session/forwarding.hpp"
#include "libs/network_session/idle_origin.hpp"
#include "libs/network_session/message_builders.hpp"
#include "libs/network_session/response.hpp"
#include "libs/perf/counters.hpp"

namespace network {

namespace {

// Bodies shorter than this go to the origin with the head in one write; longer ones are pumped.
constexpr std::uint64_t gather_whole_below = 16384;

}  // namespace

inactivity_guard::inactivity_guard(const std::shared_ptr<network::session>& session)
    : session_(session), limit_(session ? session->request_limit : throw OSTRANY_PROXY_ERROR("session is null")) {}

void inactivity_guard::arm(std::chrono::steady_clock::duration limit) {
    arming_ = limit_.arm(limit, [weak = session_] {
        const auto s = weak.lock();
        if (!s) return;
        OSTRANY_SESSION_DEBUG(s, "time limit reached, closing the connections");
        s->timed_out = true;
        s->close_client_socket();
        if (s->origin) s->origin->close();
    });
}

void inactivity_guard::cancel() { limit_.clear(arming_); }

bool keep_pending_request_bytes(network::session& session, std::string bytes) {
    if (bytes.empty()) return true;
    if (session.pending_request_bytes.size() + bytes.size() > session.limits.request_head_max) return false;
    session.pending_request_bytes += bytes;
    return true;
}

reading_request_body::reading_request_body(std::shared_ptr<network::session> session)
    : session_(std::move(session)), guard_(session_) {
    if (!session_->flow.request) throw OSTRANY_PROXY_ERROR("flow request is null");
    if (!session_->origin) throw OSTRANY_PROXY_ERROR("origin is null");
    session_->client_close_requested = false;
    OSTRANY_SESSION_DEBUG(session_, "constructed");
}

void reading_request_body::read_body(std::string extra) {
    auto& s = session_;
    OSTRANY_SESSION_DEBUG(s, "read_body");
    // Whatever the earlier states armed is over: this state guards its own reads.
    s->cancel_timeout();
    accumulated = std::move(extra);
    const auto body = body_present(*s->flow.request);
    switch (body.kind) {
        case body_kind::no_body:
            if (!keep_pending_request_bytes(*s, std::move(accumulated)))
                throw OSTRANY_PROXY_ERROR("pipelined request is too large");
            accumulated.clear();
            perf::client::request_complete();
            forward_complete();
            return;
        case body_kind::fixed_body: handle_fixed_body(body.size); return;
        case body_kind::chuncked_body: handle_chunked_body(); return;
        default: throw OSTRANY_PROXY_ERROR("unknown body type");
    }
}

void reading_request_body::handle_fixed_body(std::uint64_t content_length) {
    auto& s = session_;
    std::uint64_t n = accumulated.size();
    if (n > content_length) {
        // The start of the browser's next request: kept for it, never sent with this one.
        if (!keep_pending_request_bytes(*s, accumulated.substr(content_length)))
            throw OSTRANY_PROXY_ERROR("pipelined fixed request");
        accumulated.resize(content_length);
        n = content_length;
    }
    if (n == content_length) {
        append_body(s->flow.request, accumulated);
        perf::client::request_complete();
        forward_complete();
        return;
    }
    if (n < gather_whole_below) {
        guard_.arm(s->limits.body_inactivity);
        s->client->async_read([self = shared_from_this(), content_length](const boost::system::error_code& ec,
                                                                          std::size_t bytes) {
            self->handle_fixed_body_read_from_client(ec, bytes, content_length);
        });
        return;
    }
    append_body(s->flow.request, accumulated);
    perf::client::request_fixed_partial();
    std::make_shared<partial_fixed_request_forwarder>(s, content_length - n)->forward_to_origin();
}

void reading_request_body::handle_fixed_body_read_from_client(const boost::system::error_code& error,
                                                              std::size_t bytes_transferred,
                                                              std::uint64_t content_length) {
    guard_.cancel();
    if (error) return read_error(error);
    session_->client->take_read(accumulated, bytes_transferred);
    handle_fixed_body(content_length);
}

bool take_chunked_request_bytes(const std::shared_ptr<network::session>& s, http::chunked_decoder& decoder,
                                std::string& received, std::string& data) {
    std::size_t consumed = 0;
    try {
        consumed = decoder.feed(received, data);
    } catch (const http::protocol_error& e) {
        OSTRANY_SESSION_DEBUG(s, std::string("the chunked request body cannot be read: ") + e.what());
        // The origin may hold part of the body already: it must see it cut, never ended.
        drop_origin(*s);
        fail_plain_request(s, 400,
                           std::string("The chunked request body cannot be read: ") + e.what() +
                               ". Connection between the browser and the proxy will now be terminated.");
        return false;
    }
    // The decoder takes everything up to the end of the body; what is behind it is the next request.
    if (decoder.done() && !keep_pending_request_bytes(*s, received.substr(consumed)))
        throw OSTRANY_PROXY_ERROR("pipelined chunked request");
    received.clear();
    return true;
}

// A chunked body goes on as it arrives, framed again: the head leaves with what came with it.
void reading_request_body::handle_chunked_body() {
    auto& s = session_;
    auto decoder = std::make_shared<http::chunked_decoder>();
    std::string data;
    if (!take_chunked_request_bytes(s, *decoder, accumulated, data)) return;
    // Counted complete once its last chunk is on its way, here or at the end of the pump.
    if (decoder->done()) perf::client::request_complete();
    std::make_shared<partial_chunked_request_forwarder>(s, std::move(decoder), std::move(data))->forward_to_origin();
}

void reading_request_body::read_error(const boost::system::error_code& error) {
    auto& s = session_;
    OSTRANY_SESSION_DEBUG(s, "error when reading from client: " + error.message());
    // The record names how much was gathered; the body itself never goes to a debug file.
    OSTRANY_SESSION_DEBUG(s, "accumulated data:" + std::to_string(accumulated.size()) + " bytes");
    terminate_session(s, error);
}

void reading_request_body::forward_complete() {
    std::make_shared<complete_request_forwarder>(session_)->forward_to_origin();
}

pumping_fixed_body_request::pumping_fixed_body_request(std::shared_ptr<network::session> session)
    : fixed_pumper<pumping_fixed_body_request>(std::move(session)) {
    OSTRANY_SESSION_DEBUG(session_, "constructed");
}

std::shared_ptr<client::conn> pumping_fixed_body_request::source(const std::shared_ptr<network::session>& session) {
    if (!session->client) throw OSTRANY_PROXY_ERROR("client is null");
    return session->client;
}

std::shared_ptr<origin::conn> pumping_fixed_body_request::target(const std::shared_ptr<network::session>& session) {
    if (!session->origin) throw OSTRANY_PROXY_ERROR("origin is null");
    return session->origin;
}

void pumping_fixed_body_request::on_pumped(const std::shared_ptr<network::session>& session) {
    std::make_shared<waiting_for_response>(session)->start();
}

void pumping_fixed_body_request::on_surplus(const std::shared_ptr<network::session>& session, std::string bytes) {
    if (!keep_pending_request_bytes(*session, std::move(bytes))) throw OSTRANY_PROXY_ERROR("pipeline");
}

std::chrono::steady_clock::duration pumping_fixed_body_request::inactivity(
    const std::shared_ptr<network::session>& session) {
    return session->limits.body_inactivity;
}

}  // namespace network

namespace network {

partial_chunked_request_forwarder::partial_chunked_request_forwarder(std::shared_ptr<network::session> session,
                                                                     std::shared_ptr<http::chunked_decoder> decoder,
                                                                     std::string first_data)
    : request_forwarder(std::move(session)), decoder_(std::move(decoder)), first_data_(std::move(first_data)) {
    if (!decoder_) throw OSTRANY_PROXY_ERROR("chunk decoder is null");
    OSTRANY_SESSION_DEBUG(session_, "constructed");
}

std::string partial_chunked_request_forwarder::build_request() {
    auto text = build_from_partial_client_request_with_chunked_body(session_->flow.request, first_data_);
    first_data_.clear();
    if (decoder_->done()) text += "0\r\n\r\n";
    return text;
}

void partial_chunked_request_forwarder::after_written() {
    if (decoder_->done()) {
        std::make_shared<waiting_for_response>(session_)->start();
        return;
    }
    std::make_shared<pumping_chunked_body_request>(session_, std::move(decoder_))->start();
}

pumping_chunked_body_request::pumping_chunked_body_request(std::shared_ptr<network::session> session,
                                                           std::shared_ptr<http::chunked_decoder> decoder)
    : session_(std::move(session)), decoder_(std::move(decoder)), guard_(session_) {
    if (!session_->client) throw OSTRANY_PROXY_ERROR("client is null");
    if (!session_->origin) throw OSTRANY_PROXY_ERROR("origin is null");
    if (!decoder_) throw OSTRANY_PROXY_ERROR("chunk decoder is null");
    OSTRANY_SESSION_DEBUG(session_, "constructed");
}

void pumping_chunked_body_request::start() { read(); }

void pumping_chunked_body_request::read() {
    guard_.arm(session_->limits.body_inactivity);
    session_->client->async_read([self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
        self->handle_read_from_client(ec, n);
    });
}

void pumping_chunked_body_request::handle_read_from_client(const boost::system::error_code& error,
                                                           std::size_t bytes_transferred) {
    guard_.cancel();
    auto& s = session_;
    if (error) {
        OSTRANY_SESSION_DEBUG(s, "error when reading from client: " + error.message());
        terminate_session(s, error);
        return;
    }
    s->client->take_read(received_, bytes_transferred);
    std::string data;
    if (!take_chunked_request_bytes(s, *decoder_, received_, data)) return;
    const bool last = decoder_->done();
    out_.clear();
    if (!data.empty()) out_ = encode_chunk(data);
    // Extensions and trailer fields stay behind: the last chunk goes on bare.
    if (last) out_ += "0\r\n\r\n";
    if (out_.empty()) {
        read();
        return;
    }
    if (!s->origin) throw OSTRANY_PROXY_ERROR("origin is null");
    guard_.arm(s->limits.body_inactivity);
    s->origin->async_write(out_, [self = shared_from_this(), last](const boost::system::error_code& ec, std::size_t) {
        self->handle_written_to_origin(ec, last);
    });
}

void pumping_chunked_body_request::handle_written_to_origin(const boost::system::error_code& error, bool last) {
    guard_.cancel();
    auto& s = session_;
    if (error) {
        OSTRANY_SESSION_DEBUG(s, "network error: " + error.message());
        terminate_session(s, error);
        return;
    }
    out_.clear();
    if (last) {
        perf::client::request_complete();
        std::make_shared<waiting_for_response>(s)->start();
        return;
    }
    read();
}

}  // namespace network
