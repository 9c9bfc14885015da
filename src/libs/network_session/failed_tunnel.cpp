#include "include.core/records/proxy_error.hpp"
#include "libs.core/protocol/factory.hpp"
#include "libs/crypto_ca/ca.hpp"
#include "libs/network_client/conn.hpp"
#include "libs/network_session/interception.hpp"
#include "libs/workers/pool.hpp"

namespace network {

failed_tunnel::failed_tunnel(session_ptr hold, const session_services& services, browser_side& browser,
                             origin_side& origin, transaction& tx)
    : hold_(std::move(hold)), services_(services), browser_(browser), origin_(origin), tx_(tx) {
    if (!services_.ca) throw OSTRANY_PROXY_ERROR("ca is null");
    OSTRANY_SESSION_DEBUG(services_, "constructed");
}

void failed_tunnel::fail_tunnel(const std::string& host, std::int32_t code, const std::string& message) {
    OSTRANY_SESSION_DEBUG(services_, "will fail tunnel with error:" + message);
    code_ = code;
    message_ = message;
    make_site_context(services_, browser_, [ca = services_.ca, host] { return ca->fake(host); },
                      [self = shared_from_this()](std::exception_ptr error, site_context context) {
                          self->handle_faked(error, std::move(context));
                      });
}

void failed_tunnel::handle_faked(std::exception_ptr error, site_context context) {
    if (error) {
        // Without a certificate no page can be served inside TLS: the connection ends.
        OSTRANY_SESSION_DEBUG(services_, "faking of host cert failed: " + workers::error_text(error));
        steps::terminate(hold_,
                         boost::system::errc::make_error_code(boost::system::errc::resource_unavailable_try_again));
        return;
    }
    handshake_with_browser(services_, browser_, std::move(context),
                           [self = shared_from_this()](const boost::system::error_code& ec) {
                               self->handle_handshake(ec);
                           });
}

void failed_tunnel::handle_handshake(const boost::system::error_code& error) {
    browser_.cancel_timeout();
    if (error) {
        OSTRANY_SESSION_DEBUG(services_, "handshake with client failed");
        steps::terminate(hold_, error);
        return;
    }
    browser_.arm_timeout(services_.limits.first_request_head);
    read();
}

void failed_tunnel::read() {
    browser_.conn().async_read([self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
        self->handle_read_from_client(ec, n);
    });
}

void failed_tunnel::handle_read_from_client(const boost::system::error_code& error, std::size_t bytes_transferred) {
    if (error) {
        browser_.cancel_timeout();
        OSTRANY_SESSION_DEBUG(services_, "handle_read_from_client failed");
        steps::terminate(hold_, error);
        return;
    }
    const bool was_empty = accumulated_.empty();
    browser_.conn().take_read(accumulated_, bytes_transferred);
    if (was_empty && !accumulated_.empty()) browser_.arm_timeout(services_.limits.started_head);
    // The page answers the whole head: read on until its end, within the head limits.
    const auto end = http::end_of_head(accumulated_);
    if (end == std::string::npos && accumulated_.size() < services_.limits.request_head_max) {
        read();
        return;
    }
    browser_.cancel_timeout();
    if (end != std::string::npos) accumulated_.resize(end);
    answer();
}

void failed_tunnel::answer() {
    finish_flow_counters(browser_, origin_, tx_);
    steps::record_transaction(hold_);

    const auto connect_request = tx_.flow().request;
    tx_.next();
    auto& flow = tx_.flow();
    const auto now = flow_timings::now();
    flow.timings.parse.start = flow.timings.parse.end = now;
    flow.timings.ttfbc.start = flow.timings.ttfbc.end = now;

    // The inner request is answered as the CONNECT was decided.
    auto request = parse_request(accumulated_);
    request->categories = connect_request->categories;
    request->app = connect_request->app;
    request->excludes = connect_request->excludes;
    request->bypass_grant = connect_request->bypass_grant;
    request->verdict = connect_request->verdict;
    request->policy = connect_request->policy;
    request->reason = connect_request->reason;
    flow.request = std::move(request);
    flow.timings.parse.end = flow_timings::now();
    browser_.conn().reset_counters();
    steps::fail_plain_request(hold_, code_, message_);
}

std::shared_ptr<br::request> failed_tunnel::parse_request(const std::string& text) {
    auto request = std::make_shared<br::request>();
    try {
        http::factory::construct_request(text, request);
    } catch (const std::exception&) {
        // The page goes out all the same; its request-derived variables stay empty.
    }
    return request;
}

}  // namespace network
