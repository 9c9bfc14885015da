#include <array>
#include <string_view>

#include <boost/asio/error.hpp>

#include "libs.core/protocol/factory.hpp"
#include "libs/network_origin/connector.hpp"
#include "libs/network_session/forwarding.hpp"
#include "libs/network_session/idle_origin.hpp"
#include "libs/network_session/response.hpp"
#include "libs/network_session/road.hpp"
#include "libs/perf/counters.hpp"

namespace network {

namespace {

bool has_token(const http::headers& headers, std::string_view name, std::string_view token) {
    for (const auto& h : headers) {
        if (!http::detail::iequals(h.name, name)) continue;
        std::string_view rest = h.value;
        while (!rest.empty()) {
            const auto comma = rest.find(',');
            const auto item = http::detail::trim(rest.substr(0, comma));
            if (http::detail::iequals(item, token)) return true;
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return false;
}

// The head named a length beside chunked framing (the parser keeps only the chunked framing): an
// answer framed two ways leaves the connection in doubt.
bool framed_two_ways(const br::response& response) {
    if (!response.headers.contains("Transfer-Encoding")) return false;
    std::string_view raw = response.raw;
    while (!raw.empty()) {
        const auto eol = raw.find('\n');
        const auto line = raw.substr(0, eol);
        const auto colon = line.find(':');
        if (colon != std::string_view::npos &&
            http::detail::iequals(http::detail::trim(line.substr(0, colon)), "Content-Length"))
            return true;
        if (eol == std::string_view::npos) break;
        raw.remove_prefix(eol + 1);
    }
    return false;
}

// True when the origin connection must not carry a further request after this answer.
bool spends_origin(const br::response& response) {
    if (has_token(response.headers, "Connection", "close")) return true;
    if (http::detail::iequals(response.version, "HTTP/1.0") && !has_token(response.headers, "Connection", "keep-alive"))
        return true;
    return framed_two_ways(response);
}

bool idempotent(std::string_view method) {
    static constexpr std::array<std::string_view, 6> methods{"GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE"};
    for (auto m : methods)
        if (m == method) return true;
    return false;
}

// The codings of an answer's Transfer-Encoding (the parser joined its fields into one list) are
// chunked alone. Any other coding would reach the browser de-chunked yet still coded, with
// nothing saying so.
bool only_chunked(const std::string& codings) {
    std::size_t tokens = 0;
    bool chunked = false;
    std::string_view rest = codings;
    for (;;) {
        const auto comma = rest.find(',');
        const auto item = http::detail::trim(rest.substr(0, comma));
        if (!item.empty()) {
            ++tokens;
            chunked = http::detail::iequals(item, "chunked");
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return tokens == 1 && chunked;
}

std::string seconds_of(std::chrono::steady_clock::duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

void origin_deadline::arm(const std::shared_ptr<network::session>& session, std::chrono::steady_clock::duration limit) {
    std::weak_ptr<origin::conn> origin = session->origin;
    std::weak_ptr<network::session> weak_session = session;
    arming_ = limit_.arm(limit, [origin = std::move(origin), weak_session = std::move(weak_session)] {
        if (auto s = weak_session.lock()) OSTRANY_SESSION_DEBUG(s, "time limit reached, closing the origin connection");
        if (auto o = origin.lock()) o->close();
    });
}

void reset_client(network::session& s) {
    boost::system::error_code ignored;
    if (auto socket = s.browser_socket()) {
        socket->set_option(boost::asio::socket_base::linger(true, 0), ignored);
        socket->close(ignored);  // at once: a socket's destructor would close gracefully
    }
}

void origin_deadline::arm_write(const std::shared_ptr<network::session>& session,
                                std::chrono::steady_clock::duration limit) {
    std::weak_ptr<network::session> weak_session = session;
    arming_ = limit_.arm(limit, [weak_session = std::move(weak_session)] {
        const auto s = weak_session.lock();
        if (!s) return;
        OSTRANY_SESSION_DEBUG(s, "time limit reached, resetting the client connection");
        s->timed_out = true;
        reset_client(*s);
    });
}

void end_response(const std::shared_ptr<network::session>& s) {
    if (s->origin) {
        if (s->origin_spent) {
            OSTRANY_SESSION_DEBUG(s, "the origin connection will not carry another request");
            const auto [read, written] = s->origin->counters();
            s->flow.meta.oread = read;
            s->flow.meta.owritten = written;
            drop_origin(*s);
        } else {
            s->answered_origin = s->origin;
            // Whatever it sends from now on, before the next request, is beyond this answer.
            watch_idle_origin(s);
        }
    }
    s->origin_spent = false;
    complete_transaction(s).complete_and_continue_if_possible();
}

// ---- waiting for the head ----

waiting_for_response::waiting_for_response(std::shared_ptr<network::session> session)
    : session_(std::move(session)), deadline_(*session_) {
    if (!session_->origin) throw OSTRANY_PROXY_ERROR("origin is empty");
    if (session_->flow.response) throw OSTRANY_PROXY_ERROR("flow response is not null");
    OSTRANY_SESSION_DEBUG(session_, "constructor");
}

void waiting_for_response::start() {
    session_->origin_spent = false;
    reused_ = session_->answered_origin.lock() == session_->origin;
    deadline_.arm(session_, session_->limits.response_head);
    read();
}

void waiting_for_response::start_after_interim(std::string received, std::size_t answers, std::size_t bytes) {
    session_->origin_spent = false;
    interim_ = true;
    interim_answers_ = answers;
    interim_bytes_ = bytes;
    received_ = std::move(received);
    deadline_.arm(session_, session_->limits.response_head);
    look_for_head();
}

void waiting_for_response::read() {
    session_->origin->async_read([self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
        self->handle_read_from_origin(ec, n);
    });
}

bool waiting_for_response::may_send_again() const {
    const auto& request = session_->flow.request;
    return reused_ && !interim_ && received_.empty() && request && idempotent(request->method) &&
           body_present(*request).kind == body_kind::no_body;
}

void waiting_for_response::handle_read_from_origin(const boost::system::error_code& error,
                                                   std::size_t bytes_transferred) {
    auto& s = session_;
    if (error) {
        deadline_.cancel();
        if (deadline_.expired()) {
            fail_plain_request(s, 504,
                               "The origin server did not answer within " + seconds_of(s->limits.response_head) +
                                   " seconds. Connection between the browser and the proxy will now be terminated.");
            return;
        }
        if (may_send_again()) {
            // A kept-alive connection the origin closed before it read this request: once more on a
            // new connection.
            OSTRANY_SESSION_DEBUG(s, "reused origin connection failed before answering (" + error.message() +
                                         "), sending the request on a new connection");
            drop_origin(*s);
            reconnect_origin(s, [s] { std::make_shared<reading_request_body>(s)->read_body(std::string()); });
            return;
        }
        OSTRANY_SESSION_DEBUG(s, "network error:" + error.message());
        terminate_session(s, error);
        return;
    }
    s->origin->take_read(received_, bytes_transferred);
    look_for_head();
}

void waiting_for_response::look_for_head() {
    auto& s = session_;
    // Lines may end with a bare LF as well as with CR LF.
    const auto end = http::end_of_head(received_);
    const auto head_size = end == std::string::npos ? received_.size() : end;
    if (head_size > s->limits.response_head_max) {
        deadline_.cancel();
        fail_plain_request(s, 502,
                           "The origin server sent a response head larger than " +
                               std::to_string(s->limits.response_head_max) +
                               " bytes. Connections to both client (this connection) and origin will now be terminated.");
        return;
    }
    if (end == std::string::npos) {
        read();
        return;
    }
    deadline_.cancel();
    s->flow.timings.ttfbo.end = flow_timings::now();
    parsing_response_headers(s, interim_answers_, interim_bytes_).parse(std::move(received_));
}

// ---- parsing the head ----

parsing_response_headers::parsing_response_headers(std::shared_ptr<network::session> session,
                                                   std::size_t interim_answers, std::size_t interim_bytes)
    : session_(std::move(session)), interim_answers_(interim_answers), interim_bytes_(interim_bytes) {
    if (!session_->origin) throw OSTRANY_PROXY_ERROR("origin is empty");
    if (session_->flow.response) throw OSTRANY_PROXY_ERROR("flow response is not null");
    OSTRANY_SESSION_DEBUG(session_, "constructor");
}

void parsing_response_headers::parse(std::string received) {
    auto& s = session_;
    const auto end = http::end_of_head(received);
    if (end == std::string::npos) throw proxy_error("split_data - cannot split header");
    const std::string_view head(received.data(), end);
    // The record holds no body: debug files never do.
    OSTRANY_SESSION_DEBUG(s, "origin >>> " + mask_credentials(head));

    auto response = std::make_shared<br::response>();
    try {
        http::factory::construct_response(head, response);
    } catch (const std::exception& e) {
        const char* what = e.what();
        fail_plain_request(s, 502,
                           std::string("Proxy was unable to parse the headers of the response that was received from "
                                       "the origin server.Error: ") +
                               ((what && *what) ? what : "none") +
                               "Connections to both client (this connection) and origin will now be "
                               "terminated.Origin response was: " +
                               received);
        return;
    }
    // What follows the head, in the buffer that held it: a body is not copied.
    std::string rest = std::move(received);
    rest.erase(0, end);
    if (response->code == 101) {
        // The request went out without its Upgrade: a switch of protocols was never asked for.
        fail_plain_request(s, 502,
                           "The origin server switched protocols, which the proxy did not ask for. Connections to "
                           "both client (this connection) and origin will now be terminated.");
        return;
    }
    if (response->code >= 100 && response->code < 200) {
        // An origin that never stops sending interim answers must not keep the session busy for ever.
        const auto answers = interim_answers_ + 1;
        const auto bytes = interim_bytes_ + end;
        if (answers > s->limits.interim_answers_max || bytes > s->limits.interim_bytes_max) {
            fail_plain_request(s, 502,
                               "The origin server sent more than " + std::to_string(s->limits.interim_answers_max) +
                                   " interim responses, or more than " + std::to_string(s->limits.interim_bytes_max) +
                                   " bytes of them, for one request. Connections to both client (this connection) "
                                   "and origin will now be terminated.");
            return;
        }
        OSTRANY_SESSION_DEBUG(s, "skipping interim response " + std::to_string(response->code));
        std::make_shared<waiting_for_response>(s)->start_after_interim(std::move(rest), answers, bytes);
        return;
    }
    if (const auto* codings = response->headers.find("Transfer-Encoding"); codings && !only_chunked(*codings)) {
        fail_plain_request(s, 502,
                           "The origin server sent a response whose Transfer-Encoding '" + *codings +
                               "' holds a coding other than chunked, which the proxy cannot pass on. Connections "
                               "to both client (this connection) and origin will now be terminated.");
        return;
    }
    s->origin_spent = spends_origin(*response);
    remove_upgrade_from_connection(response->headers);
    perf::origin::response_received();
    OSTRANY_SESSION_DEBUG(s, "created response");
    s->flow.response = response;
    std::make_shared<reading_response_body>(s)->read_body(std::move(rest));
}

}  // namespace network
