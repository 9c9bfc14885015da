#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

#include "libs.core/protocol/factory.hpp"
#include "libs/network_client/conn.hpp"
#include "libs/network_session/limits.hpp"
#include "libs/network_session/states.hpp"

namespace network {

namespace {

// A browser that goes away between requests, with nothing of a head sent.
bool quiet_end(const boost::system::error_code& ec, bool timed_out) {
    namespace e = boost::asio::error;
    if (ec == e::eof || ec == e::connection_reset || ec == e::connection_aborted ||
        ec == boost::asio::ssl::error::stream_truncated)
        return true;
    return timed_out && (ec == e::operation_aborted || ec == e::bad_descriptor);
}

}  // namespace

request_head_extent find_request_head(std::string_view received) {
    // A head's lines may end with a bare LF as well as with CR LF.
    const auto end = http::end_of_head(received);
    if (end == std::string_view::npos) return {false, received.size()};
    return {true, end};
}

waiting_for_request::waiting_for_request(session_ptr hold, const session_services& services, browser_side& browser,
                                         const transaction& tx)
    : hold_(std::move(hold)), services_(services), browser_(browser), first_of_connection_(tx.records() <= 1) {
    OSTRANY_SESSION_DEBUG(services_, "constructed");
}

waiting_for_proxy_request::waiting_for_proxy_request(session_ptr hold, const session_services& services,
                                                     browser_side& browser, const transaction& tx)
    : waiting_for_request(std::move(hold), services, browser, tx) {
    OSTRANY_SESSION_DEBUG(services_, "constructed");
}

waiting_for_origin_request::waiting_for_origin_request(session_ptr hold, const session_services& services,
                                                       browser_side& browser, const transaction& tx)
    : waiting_for_request(std::move(hold), services, browser, tx) {
    // The origin connection may be gone (spent by the last answer): the next request connects again.
    OSTRANY_SESSION_DEBUG(services_, "constructed");
}

void waiting_for_request::start() {
    const auto& limits = services_.limits;
    browser_.arm_timeout(first_of_connection_ ? limits.first_request_head : limits.keep_alive_idle);
    if (!browser_.pending_request_bytes.empty()) {
        // The browser sent this head, or its start, right behind its previous request.
        accumulated_ = std::move(browser_.pending_request_bytes);
        browser_.pending_request_bytes.clear();
        browser_.arm_timeout(limits.started_head);
        look_for_head();
        return;
    }
    // Between two requests the connection holds no read buffer.
    browser_.conn().release_buffers();
    read();
}

void waiting_for_request::read() {
    browser_.conn().async_read([self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
        self->handle_read_from_client(ec, n);
    });
}

void waiting_for_request::handle_read_from_client(const boost::system::error_code& error,
                                                  std::size_t bytes_transferred) {
    if (error) {
        if (accumulated_.empty() && quiet_end(error, browser_.timed_out())) {
            browser_.cancel_timeout();
            return;
        }
        OSTRANY_SESSION_DEBUG(services_, "error when reading from client: " + error.message() +
                                             "; accumulated data:" + mask_credentials(accumulated_));
        steps::terminate(hold_, error);
        return;
    }
    const bool was_empty = accumulated_.empty();
    browser_.conn().take_read(accumulated_, bytes_transferred);
    // Once a head has begun it must complete in its own time, however slowly its bytes come.
    if (was_empty && !accumulated_.empty()) browser_.arm_timeout(services_.limits.started_head);
    look_for_head();
}

void waiting_for_request::look_for_head() {
    const auto head = find_request_head(accumulated_);
    const auto max = services_.limits.request_head_max;
    if (head.size > max) {
        browser_.cancel_timeout();
        steps::fail_plain_request(hold_, 400,
                                  "The request head is larger than " + std::to_string(max) +
                                      " bytes. Connection between the browser and the proxy will now be terminated.");
        return;
    }
    if (head.complete) {
        browser_.cancel_timeout();
        create_parser();
        return;
    }
    read();
}

void waiting_for_proxy_request::create_parser() { steps::parse_proxy_request_head(hold_, accumulated_); }

void waiting_for_origin_request::create_parser() { steps::parse_origin_request_head(hold_, accumulated_); }

}  // namespace network
