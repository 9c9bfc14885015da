#include <array>
#include <string_view>

#include <boost/asio/error.hpp>

#include "include.core/records/proxy_error.hpp"
#include "libs.core/protocol/factory.hpp"
#include "libs/network_origin/connector.hpp"
#include "libs/network_session/debugger.hpp"
#include "libs/network_session/response.hpp"
#include "libs/perf/counters.hpp"
#include "libs/network_session/pooled.hpp"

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

void origin_deadline::arm(const origin_side& origin, std::chrono::steady_clock::duration limit) {
    // The limit lives in the transaction, a part of the same session as the origin side: once the
    // session is gone, it never runs out.
    std::weak_ptr<origin::conn> conn = origin.shared_conn();
    arming_ = limit_.arm(limit, [conn = std::move(conn), services = &origin.services()] {
        OSTRANY_SESSION_DEBUG(services, "time limit reached, closing the origin connection");
        if (auto o = conn.lock()) o->close();
    });
}

void origin_deadline::arm_write(browser_side& browser, std::chrono::steady_clock::duration limit) {
    arming_ = limit_.arm(limit, [browser = &browser] {
        OSTRANY_SESSION_DEBUG(browser, "time limit reached, resetting the client connection");
        browser->reset_for_time_out();
    });
}

void end_response(const session_ptr& hold, origin_side& origin, transaction& tx) {
    if (origin.connected()) {
        if (origin.spent()) {
            OSTRANY_SESSION_DEBUG(origin, "the origin connection will not carry another request");
            const auto [read, written] = origin.conn().counters();
            tx.flow().meta.oread = read;
            tx.flow().meta.owritten = written;
            origin.drop();
        } else {
            origin.answered();
            // Whatever it sends from now on, before the next request, is beyond this answer.
            steps::watch_idle_origin(hold);
        }
    }
    origin.unspend();
    steps::complete_transaction(hold);
}

// ---- waiting for the head ----

waiting_for_response::waiting_for_response(session_ptr hold, const session_services& services, origin_side& origin,
                                           transaction& tx)
    : hold_(std::move(hold)), services_(services), origin_(origin), tx_(tx), deadline_(tx) {
    OSTRANY_SESSION_DEBUG(services_, "constructor");
}

void waiting_for_response::start() {
    origin_.unspend();
    reused_ = origin_.reused();
    deadline_.arm(origin_, services_.limits.response_head);
    read();
}

void waiting_for_response::start_after_interim(std::string received, std::size_t answers, std::size_t bytes) {
    origin_.unspend();
    interim_ = true;
    interim_answers_ = answers;
    interim_bytes_ = bytes;
    received_ = std::move(received);
    deadline_.arm(origin_, services_.limits.response_head);
    look_for_head();
}

void waiting_for_response::read() {
    origin_.conn().async_read([self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
        self->handle_read_from_origin(ec, n);
    });
}

bool waiting_for_response::may_send_again() const {
    const auto& request = tx_.request();
    return reused_ && !interim_ && received_.empty() && idempotent(request.method) &&
           body_present(request).kind == body_kind::no_body;
}

void waiting_for_response::handle_read_from_origin(const boost::system::error_code& error,
                                                   std::size_t bytes_transferred) {
    if (error) {
        deadline_.cancel();
        if (deadline_.expired()) {
            steps::fail_plain_request(hold_, 504,
                                      "The origin server did not answer within " +
                                          seconds_of(services_.limits.response_head) +
                                          " seconds. Connection between the browser and the proxy will now be "
                                          "terminated.");
            return;
        }
        if (may_send_again()) {
            // A kept-alive connection the origin closed before it read this request: once more on a
            // new connection.
            OSTRANY_SESSION_DEBUG(services_, "reused origin connection failed before answering (" + error.message() +
                                                 "), sending the request on a new connection");
            origin_.drop();
            steps::reconnect_origin(hold_, [hold = hold_] { steps::read_request_body(hold, std::string()); });
            return;
        }
        OSTRANY_SESSION_DEBUG(services_, "network error:" + error.message());
        steps::terminate(hold_, error);
        return;
    }
    origin_.conn().take_read(received_, bytes_transferred);
    look_for_head();
}

void waiting_for_response::look_for_head() {
    // Lines may end with a bare LF as well as with CR LF.
    const auto end = http::end_of_head(received_);
    const auto head_size = end == std::string::npos ? received_.size() : end;
    const auto head_max = services_.limits.response_head_max;
    if (head_size > head_max) {
        deadline_.cancel();
        steps::fail_plain_request(hold_, 502,
                                  "The origin server sent a response head larger than " + std::to_string(head_max) +
                                      " bytes. Connections to both client (this connection) and origin will now be "
                                      "terminated.");
        return;
    }
    if (end == std::string::npos) {
        read();
        return;
    }
    deadline_.cancel();
    tx_.flow().timings.ttfbo.end = flow_timings::now();
    parsing_response_headers(hold_, services_, origin_, tx_, interim_answers_, interim_bytes_)
        .parse(std::move(received_), end);
}

// ---- parsing the head ----

parsing_response_headers::parsing_response_headers(session_ptr hold, const session_services& services,
                                                   origin_side& origin, transaction& tx, std::size_t interim_answers,
                                                   std::size_t interim_bytes)
    : hold_(std::move(hold)), services_(services), origin_(origin), tx_(tx), interim_answers_(interim_answers),
      interim_bytes_(interim_bytes) {
    OSTRANY_SESSION_DEBUG(services_, "constructor");
}

void parsing_response_headers::parse(std::string received, std::size_t end) {
    const auto& limits = services_.limits;
    const std::string_view head(received.data(), end);
    // The record holds no body: debug files never do.
    OSTRANY_SESSION_DEBUG(services_, "origin >>> " + mask_credentials(head));

    auto response = make_pooled<br::response>();
    try {
        http::factory::construct_response_head(head, response);
    } catch (const std::exception& e) {
        const char* what = e.what();
        steps::fail_plain_request(hold_, 502,
                                  std::string("Proxy was unable to parse the headers of the response that was "
                                              "received from the origin server.Error: ") +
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
        steps::fail_plain_request(hold_, 502,
                                  "The origin server switched protocols, which the proxy did not ask for. "
                                  "Connections to both client (this connection) and origin will now be terminated.");
        return;
    }
    if (response->code >= 100 && response->code < 200) {
        // An origin that never stops sending interim answers must not keep the session busy for ever.
        const auto answers = interim_answers_ + 1;
        const auto bytes = interim_bytes_ + end;
        if (answers > limits.interim_answers_max || bytes > limits.interim_bytes_max) {
            steps::fail_plain_request(hold_, 502,
                                      "The origin server sent more than " + std::to_string(limits.interim_answers_max) +
                                          " interim responses, or more than " +
                                          std::to_string(limits.interim_bytes_max) +
                                          " bytes of them, for one request. Connections to both client (this "
                                          "connection) and origin will now be terminated.");
            return;
        }
        OSTRANY_SESSION_DEBUG(services_, "skipping interim response " + std::to_string(response->code));
        std::make_shared<waiting_for_response>(hold_, services_, origin_, tx_)
            ->start_after_interim(std::move(rest), answers, bytes);
        return;
    }
    if (const auto* codings = response->headers.find("Transfer-Encoding"); codings && !only_chunked(*codings)) {
        steps::fail_plain_request(hold_, 502,
                                  "The origin server sent a response whose Transfer-Encoding '" + *codings +
                                      "' holds a coding other than chunked, which the proxy cannot pass on. "
                                      "Connections to both client (this connection) and origin will now be "
                                      "terminated.");
        return;
    }
    if (spends_origin(*response)) origin_.spend();
    remove_origin_connection(response->headers);
    perf::origin::response_received();
    OSTRANY_SESSION_DEBUG(services_, "created response");
    tx_.flow().response = response;
    steps::read_response_body(hold_, std::move(rest));
}

}  // namespace network
