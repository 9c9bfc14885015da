#include "libs.core/protocol/factory.hpp"
#include "libs/crypto_ca/ca.hpp"
#include "libs/network_client/conn.hpp"
#include "libs/workers/pool.hpp"
#include "libs/network_session/interception.hpp"
#include "libs/network_session/states.hpp"

namespace network {

failed_tunnel::failed_tunnel(std::shared_ptr<network::session> session) : session_(std::move(session)) {
    if (!session_) throw OSTRANY_PROXY_ERROR("session is null");
    if (!session_->ca) throw OSTRANY_PROXY_ERROR("ca is null");
    OSTRANY_SESSION_DEBUG(session_, "constructed");
}

void failed_tunnel::fail_tunnel(const std::string& host, std::int32_t code, const std::string& message) {
    auto& s = session_;
    OSTRANY_SESSION_DEBUG(s, "will fail tunnel with error:" + message);
    code_ = code;
    message_ = message;
    if (!s->client) throw OSTRANY_PROXY_ERROR("client is null");
    make_site_context(s, [ca = s->ca, host] { return ca->fake(host); },
                      [self = shared_from_this()](std::exception_ptr error, site_context context) {
                          self->handle_faked(error, std::move(context));
                      });
}

void failed_tunnel::handle_faked(std::exception_ptr error, site_context context) {
    auto& s = session_;
    if (error) {
        // Without a certificate no page can be served inside TLS: the connection ends.
        OSTRANY_SESSION_DEBUG(s, "faking of host cert failed: " + workers::error_text(error));
        terminate_session(s, boost::system::errc::make_error_code(boost::system::errc::resource_unavailable_try_again));
        return;
    }
    handshake_with_browser(s, std::move(context), [self = shared_from_this()](const boost::system::error_code& ec) {
        self->handle_handshake(ec);
    });
}

void failed_tunnel::handle_handshake(const boost::system::error_code& error) {
    auto& s = session_;
    s->cancel_timeout();
    if (error) {
        OSTRANY_SESSION_DEBUG(s, "handshake with client failed");
        terminate_session(s, error);
        return;
    }
    arm_timeout(s, s->limits.first_request_head);
    read();
}

void failed_tunnel::read() {
    session_->client->async_read([self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
        self->handle_read_from_client(ec, n);
    });
}

void failed_tunnel::handle_read_from_client(const boost::system::error_code& error, std::size_t bytes_transferred) {
    auto& s = session_;
    if (error) {
        s->cancel_timeout();
        OSTRANY_SESSION_DEBUG(s, "handle_read_from_client failed");
        terminate_session(s, error);
        return;
    }
    const bool was_empty = accumulated_.empty();
    s->client->take_read(accumulated_, bytes_transferred);
    if (was_empty && !accumulated_.empty()) arm_timeout(s, s->limits.started_head);
    // The page answers the whole head: read on until its end, within the head limits.
    const auto end = http::end_of_head(accumulated_);
    if (end == std::string::npos && accumulated_.size() < s->limits.request_head_max) {
        read();
        return;
    }
    s->cancel_timeout();
    if (end != std::string::npos) accumulated_.resize(end);
    answer();
}

void failed_tunnel::answer() {
    auto& s = session_;
    finish_flow_counters(*s);
    record_history(s);

    const auto connect_request = s->flow.request;
    auto next = make_next_flow(++s->flow_counter, s->flow);
    const auto now = flow_timings::now();
    next.timings.parse.start = next.timings.parse.end = now;
    next.timings.ttfbc.start = next.timings.ttfbc.end = now;
    s->flow = std::move(next);

    auto request = parse_request(accumulated_);
    if (connect_request) {
        request->categories = connect_request->categories;
        request->app = connect_request->app;
        request->excludes = connect_request->excludes;
        request->bypass_grant = connect_request->bypass_grant;
        request->verdict = connect_request->verdict;
        request->policy = connect_request->policy;
        request->reason = connect_request->reason;
    }
    s->flow.request = std::move(request);
    s->flow.timings.parse.end = flow_timings::now();
    s->client->reset_counters();
    fail_plain_request(s, code_, message_);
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
