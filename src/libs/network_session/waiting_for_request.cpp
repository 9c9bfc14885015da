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

waiting_for_request::waiting_for_request(std::shared_ptr<network::session> session) : session_(std::move(session)) {
    if (!session_->client) throw OSTRANY_PROXY_ERROR("client is null");
    if (session_->flow.request) throw OSTRANY_PROXY_ERROR("flow request is not empty");
    if (session_->flow.response) throw OSTRANY_PROXY_ERROR("flow response is not empty");
    if (!session_->policy) throw OSTRANY_PROXY_ERROR("policy is null");
    if (!session_->nreply_token.empty()) throw OSTRANY_PROXY_ERROR("nreply_token is not empty");
    first_of_connection_ = session_->flow_counter <= 1;
    OSTRANY_SESSION_DEBUG(session_, "constructed");
}

waiting_for_proxy_request::waiting_for_proxy_request(std::shared_ptr<network::session> session)
    : waiting_for_request(std::move(session)) {
    OSTRANY_SESSION_DEBUG(session_, "constructed");
}

waiting_for_origin_request::waiting_for_origin_request(std::shared_ptr<network::session> session)
    : waiting_for_request(std::move(session)) {
    // The origin connection may be gone (spent by the last answer): the next request connects again.
    OSTRANY_SESSION_DEBUG(session_, "constructed");
}

void waiting_for_request::start() {
    arm_timeout(session_, first_of_connection_ ? session_->limits.first_request_head : session_->limits.keep_alive_idle);
    if (!session_->pending_request_bytes.empty()) {
        // The browser sent this head, or its start, right behind its previous request.
        accumulated_ = std::move(session_->pending_request_bytes);
        session_->pending_request_bytes.clear();
        arm_timeout(session_, session_->limits.started_head);
        look_for_head();
        return;
    }
    // Between two requests the connection holds no read buffer.
    session_->client->release_buffers();
    read();
}

void waiting_for_request::read() {
    session_->client->async_read(
        [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
            self->handle_read_from_client(ec, n);
        });
}

void waiting_for_request::handle_read_from_client(const boost::system::error_code& error,
                                                  std::size_t bytes_transferred) {
    if (error) {
        if (accumulated_.empty() && quiet_end(error, session_->timed_out)) {
            session_->cancel_timeout();
            return;
        }
        OSTRANY_SESSION_DEBUG(session_, "error when reading from client: " + error.message() +
                                            "; accumulated data:" + mask_credentials(accumulated_));
        terminate_session(session_, error);
        return;
    }
    const bool was_empty = accumulated_.empty();
    session_->client->take_read(accumulated_, bytes_transferred);
    // Once a head has begun it must complete in its own time, however slowly its bytes come.
    if (was_empty && !accumulated_.empty()) arm_timeout(session_, session_->limits.started_head);
    look_for_head();
}

void waiting_for_request::look_for_head() {
    const auto head = find_request_head(accumulated_);
    if (head.size > session_->limits.request_head_max) {
        session_->cancel_timeout();
        fail_plain_request(session_, 400,
                           "The request head is larger than " + std::to_string(session_->limits.request_head_max) +
                               " bytes. Connection between the browser and the proxy will now be terminated.");
        return;
    }
    if (head.complete) {
        session_->cancel_timeout();
        create_parser();
        return;
    }
    read();
}

void waiting_for_proxy_request::create_parser() {
    parsing_proxy_request_headers parser(session_);
    if (session_->flow.style != br::proxy_style) throw OSTRANY_PROXY_ERROR("flow style is not proxy_style");
    parser.parse(accumulated_);
}

void waiting_for_origin_request::create_parser() {
    parsing_origin_request_headers(session_).parse(accumulated_);
}

}  // namespace network
