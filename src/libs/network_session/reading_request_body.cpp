#include "libs.core/protocol/chunks.hpp"
#include "libs/network_client/conn.hpp"
#include "libs/network_origin/connector.hpp"
#include "libs/network_session/forwarding.hpp"
#include "libs/network_session/message_builders.hpp"
#include "libs/network_session/messages.hpp"
#include "libs/perf/counters.hpp"

namespace network {

namespace {

// Bodies shorter than this go to the origin with the head in one write; longer ones are pumped.
constexpr std::uint64_t gather_whole_below = 16384;

}  // namespace

reading_request_body::reading_request_body(session_ptr hold, browser_side& browser, origin_side& origin,
                                           transaction& tx)
    : hold_(std::move(hold)), browser_(browser), origin_(origin), tx_(tx), guard_(browser, origin, tx) {
    browser_.close_requested = false;
    OSTRANY_SESSION_DEBUG(browser_, "constructed");
}

void reading_request_body::read_body(std::string extra) {
    OSTRANY_SESSION_DEBUG(browser_, "read_body");
    // Whatever the earlier states armed is over: this state guards its own reads.
    browser_.cancel_timeout();
    accumulated = std::move(extra);
    const auto body = body_present(tx_.request());
    switch (body.kind) {
        case body_kind::no_body:
            if (!browser_.keep_pending(std::move(accumulated)))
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
    std::uint64_t n = accumulated.size();
    if (n > content_length) {
        // The start of the browser's next request: kept for it, never sent with this one.
        if (!browser_.keep_pending(accumulated.substr(content_length)))
            throw OSTRANY_PROXY_ERROR("pipelined fixed request");
        accumulated.resize(content_length);
        n = content_length;
    }
    if (n == content_length) {
        append_body(tx_.request(), accumulated);
        perf::client::request_complete();
        forward_complete();
        return;
    }
    if (n < gather_whole_below) {
        guard_.arm(browser_.services().limits.body_inactivity);
        browser_.conn().async_read([self = shared_from_this(), content_length](const boost::system::error_code& ec,
                                                                               std::size_t bytes) {
            self->handle_fixed_body_read_from_client(ec, bytes, content_length);
        });
        return;
    }
    append_body(tx_.request(), accumulated);
    perf::client::request_fixed_partial();
    steps::forward_partial_fixed_request(hold_, content_length - n);
}

void reading_request_body::handle_fixed_body_read_from_client(const boost::system::error_code& error,
                                                              std::size_t bytes_transferred,
                                                              std::uint64_t content_length) {
    guard_.cancel();
    if (error) return read_error(error);
    browser_.conn().take_read(accumulated, bytes_transferred);
    handle_fixed_body(content_length);
}

bool take_chunked_request_bytes(const session_ptr& hold, browser_side& browser, origin_side& origin,
                                http::chunked_decoder& decoder, std::string& received, std::string& data) {
    std::size_t consumed = 0;
    try {
        consumed = decoder.feed(received, data);
    } catch (const http::protocol_error& e) {
        OSTRANY_SESSION_DEBUG(browser, std::string("the chunked request body cannot be read: ") + e.what());
        // The origin may hold part of the body already: it must see it cut, never ended.
        origin.drop();
        steps::fail_plain_request(hold, 400,
                                  std::string("The chunked request body cannot be read: ") + e.what() +
                                      ". Connection between the browser and the proxy will now be terminated.");
        return false;
    }
    // The decoder takes everything up to the end of the body; what is behind it is the next request.
    if (decoder.done() && !browser.keep_pending(received.substr(consumed)))
        throw OSTRANY_PROXY_ERROR("pipelined chunked request");
    received.clear();
    return true;
}

// A chunked body goes on as it arrives, framed again: the head leaves with what came with it.
void reading_request_body::handle_chunked_body() {
    auto decoder = std::make_shared<http::chunked_decoder>();
    std::string data;
    if (!take_chunked_request_bytes(hold_, browser_, origin_, *decoder, accumulated, data)) return;
    // Counted complete once its last chunk is on its way, here or at the end of the pump.
    if (decoder->done()) perf::client::request_complete();
    std::make_shared<partial_chunked_request_forwarder>(hold_, browser_, origin_, tx_, std::move(decoder),
                                                        std::move(data))
        ->forward_to_origin();
}

void reading_request_body::read_error(const boost::system::error_code& error) {
    OSTRANY_SESSION_DEBUG(browser_, "error when reading from client: " + error.message());
    // The record names how much was gathered; the body itself never goes to a debug file.
    OSTRANY_SESSION_DEBUG(browser_, "accumulated data:" + std::to_string(accumulated.size()) + " bytes");
    steps::terminate(hold_, error);
}

void reading_request_body::forward_complete() { steps::forward_complete_request(hold_); }

template <typename T>
fixed_pumper<T>::fixed_pumper(session_ptr hold, browser_side& browser, origin_side& origin, transaction& tx)
    : hold_(std::move(hold)), browser_(browser), origin_(origin), guard_(browser, origin, tx) {
    OSTRANY_SESSION_DEBUG(browser_, "constructed");
}

template <typename T>
void fixed_pumper<T>::start(std::uint64_t missing_size) {
    read(missing_size);
}

template <typename T>
void fixed_pumper<T>::handle_read_from_source(const boost::system::error_code& error, std::size_t bytes_transferred,
                                              std::uint64_t missing_size) {
    guard_.cancel();
    if (error) return fail(error);
    self().source().take_read(got_from_source, bytes_transferred);
    const std::uint64_t g = got_from_source.size();
    if (g == 0) throw OSTRANY_PROXY_ERROR("empty got_from_source");
    if (g > missing_size) {
        self().on_surplus(got_from_source.substr(missing_size));
        got_from_source.resize(missing_size);
    }
    if (got_from_source.size() < missing_size) {
        guard_.arm(self().inactivity());
        self().target().async_write(got_from_source, [p = this->shared_from_this(),
                                                      rest = missing_size - got_from_source.size()](
                                                         const boost::system::error_code& ec, std::size_t) {
            p->handle_next_written_to_target(ec, rest);
        });
    } else {
        guard_.arm(self().inactivity());
        self().target().async_write(got_from_source,
                                    [p = this->shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                                        p->handle_last_written_to_target(ec);
                                    });
    }
}

template <typename T>
void fixed_pumper<T>::handle_next_written_to_target(const boost::system::error_code& error,
                                                    std::uint64_t missing_size) {
    guard_.cancel();
    if (error) return fail(error);
    got_from_source.clear();
    read(missing_size);
}

template <typename T>
void fixed_pumper<T>::handle_last_written_to_target(const boost::system::error_code& error) {
    guard_.cancel();
    if (error) return fail(error);
    got_from_source.clear();
    self().on_pumped();
}

template <typename T>
void fixed_pumper<T>::read(std::uint64_t missing_size) {
    guard_.arm(self().inactivity());
    self().source().async_read(
        [p = this->shared_from_this(), missing_size](const boost::system::error_code& ec, std::size_t n) {
            p->handle_read_from_source(ec, n, missing_size);
        });
}

template <typename T>
void fixed_pumper<T>::fail(const boost::system::error_code& error) {
    OSTRANY_SESSION_DEBUG(browser_, "network error: " + error.message());
    steps::terminate(hold_, error);
}

template class fixed_pumper<pumping_fixed_body_request>;

pumping_fixed_body_request::pumping_fixed_body_request(session_ptr hold, browser_side& browser, origin_side& origin,
                                                       transaction& tx)
    : fixed_pumper<pumping_fixed_body_request>(std::move(hold), browser, origin, tx) {
    OSTRANY_SESSION_DEBUG(browser_, "constructed");
}

client::conn& pumping_fixed_body_request::source() { return browser_.conn(); }

origin::conn& pumping_fixed_body_request::target() { return origin_.conn(); }

void pumping_fixed_body_request::on_pumped() { steps::wait_for_response(hold_); }

void pumping_fixed_body_request::on_surplus(std::string bytes) {
    if (!browser_.keep_pending(std::move(bytes))) throw OSTRANY_PROXY_ERROR("pipeline");
}

std::chrono::steady_clock::duration pumping_fixed_body_request::inactivity() {
    return browser_.services().limits.body_inactivity;
}

}  // namespace network

namespace network {

partial_chunked_request_forwarder::partial_chunked_request_forwarder(session_ptr hold, browser_side& browser,
                                                                     origin_side& origin, transaction& tx,
                                                                     std::shared_ptr<http::chunked_decoder> decoder,
                                                                     std::string first_data)
    : request_forwarder(std::move(hold), browser, origin, tx),
      decoder_(std::move(decoder)),
      first_data_(std::move(first_data)) {
    OSTRANY_SESSION_DEBUG(browser_, "constructed");
}

std::string partial_chunked_request_forwarder::build_request() {
    auto text = build_from_partial_client_request_with_chunked_body(tx_.flow().request, first_data_);
    first_data_.clear();
    if (decoder_->done()) text += "0\r\n\r\n";
    return text;
}

void partial_chunked_request_forwarder::after_written() {
    if (decoder_->done()) {
        steps::wait_for_response(hold_);
        return;
    }
    std::make_shared<pumping_chunked_body_request>(hold_, browser_, origin_, tx_, std::move(decoder_))->start();
}

pumping_chunked_body_request::pumping_chunked_body_request(session_ptr hold, browser_side& browser,
                                                           origin_side& origin, transaction& tx,
                                                           std::shared_ptr<http::chunked_decoder> decoder)
    : hold_(std::move(hold)),
      browser_(browser),
      origin_(origin),
      decoder_(std::move(decoder)),
      guard_(browser, origin, tx) {
    OSTRANY_SESSION_DEBUG(browser_, "constructed");
}

void pumping_chunked_body_request::start() { read(); }

void pumping_chunked_body_request::read() {
    guard_.arm(browser_.services().limits.body_inactivity);
    browser_.conn().async_read([self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
        self->handle_read_from_client(ec, n);
    });
}

void pumping_chunked_body_request::handle_read_from_client(const boost::system::error_code& error,
                                                           std::size_t bytes_transferred) {
    guard_.cancel();
    if (error) {
        OSTRANY_SESSION_DEBUG(browser_, "error when reading from client: " + error.message());
        steps::terminate(hold_, error);
        return;
    }
    browser_.conn().take_read(received_, bytes_transferred);
    std::string data;
    if (!take_chunked_request_bytes(hold_, browser_, origin_, *decoder_, received_, data)) return;
    const bool last = decoder_->done();
    out_.clear();
    if (!data.empty()) out_ = encode_chunk(data);
    // Extensions and trailer fields stay behind: the last chunk goes on bare.
    if (last) out_ += "0\r\n\r\n";
    if (out_.empty()) {
        read();
        return;
    }
    guard_.arm(browser_.services().limits.body_inactivity);
    origin_.conn().async_write(out_,
                               [self = shared_from_this(), last](const boost::system::error_code& ec, std::size_t) {
                                   self->handle_written_to_origin(ec, last);
                               });
}

void pumping_chunked_body_request::handle_written_to_origin(const boost::system::error_code& error, bool last) {
    guard_.cancel();
    if (error) {
        OSTRANY_SESSION_DEBUG(browser_, "network error: " + error.message());
        steps::terminate(hold_, error);
        return;
    }
    out_.clear();
    if (last) {
        perf::client::request_complete();
        steps::wait_for_response(hold_);
        return;
    }
    read();
}

}  // namespace network
