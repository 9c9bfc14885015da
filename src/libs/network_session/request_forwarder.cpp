#include <string_view>

#include "include.core/utility/memory/spare_texts.hpp"
#include "libs/network_client/conn.hpp"
#include "libs/network_origin/connector.hpp"
#include "libs/network_session/debugger.hpp"
#include "libs/network_session/forwarding.hpp"
#include "libs/network_session/message_builders.hpp"
#include "libs/network_session/messages.hpp"

namespace network {

namespace {

// The head of a request text, for the debug record: the body is never recorded.
std::string_view head_of(std::string_view text) {
    const auto blank = text.find("\r\n\r\n");
    return blank == std::string_view::npos ? text : text.substr(0, blank + 4);
}

}  // namespace

request_forwarder::request_forwarder(session_ptr hold, browser_side& browser, origin_side& origin, transaction& tx)
    : hold_(std::move(hold)), browser_(browser), origin_(origin), tx_(tx), guard_(browser, origin, tx) {}

void request_forwarder::forward_to_origin() {
    // A kept connection has been watched since its last answer: what it sent meanwhile closed it, and
    // the request goes out on a new one. Only bytes that come after the request can answer it.
    steps::end_idle_watch(hold_, [self = shared_from_this()](bool usable) {
        if (usable) {
            self->write_to_origin();
            return;
        }
        OSTRANY_SESSION_DEBUG(self->browser_, "the kept origin connection is gone, connecting again");
        steps::reconnect_origin(self->hold_, [self] { self->write_to_origin(); });
    });
}

void request_forwarder::write_to_origin() {
    OSTRANY_SESSION_DEBUG(browser_, "forwarding request to origin");
    auto& upload = tx_.flow().timings.upload;
    upload.start = upload.end = flow_timings::now();
    origin_.conn().reset_counters();
    sanitize_request();
    contents = build_request();
    guard_.arm(browser_.services().limits.body_inactivity);
    origin_.conn().async_write(contents, [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
        self->handle_written_to_origin(ec);
    });
}

void request_forwarder::handle_written_to_origin(const boost::system::error_code& error) {
    guard_.cancel();
    tx_.flow().timings.upload.end = flow_timings::now();
    if (error) {
        OSTRANY_SESSION_DEBUG(browser_, "network error: " + error.message());
        steps::terminate(hold_, error);
        return;
    }
    OSTRANY_SESSION_DEBUG(browser_, "request written to origin successful");
    OSTRANY_SESSION_DEBUG(browser_, mask_credentials(head_of(contents)));
    utility::spare_request_texts::give_back(contents);
    after_written();
}

void request_forwarder::sanitize_request() {
    auto& headers = tx_.request().headers;
    // The browser's wish to close is read from the headers that are about to go; the end of the
    // transaction still has to honour it.
    if (client_asked_to_close(tx_.flow().request)) browser_.close_requested = true;
    OSTRANY_SESSION_DEBUG(browser_, "checking for proxy auth leak");
    // The authentication states removed the credentials they used: one still here would reach the
    // origin. An empty one carries nothing and goes with the other proxy fields.
    for (const auto& h : headers)
        if (http::detail::iequals(h.name, "Proxy-Authorization") && !h.value.empty()) {
            remove_hop_by_hop(headers, connection_tokens::close_and_keep_alive, true);
            throw OSTRANY_PROXY_ERROR("found leaking proxy credentials, stopping request");
        }
    // Hop-by-hop fields belong to the browser's connection with the proxy, not to the origin's;
    // Connection itself keeps only what it says of the connection: close or keep-alive.
    remove_hop_by_hop(headers, connection_tokens::close_and_keep_alive, true);
    // The body goes to the origin without waiting for its consent.
    if (const auto* expect = headers.find("Expect"); expect && http::detail::iequals(*expect, "100-continue"))
        headers.remove("Expect");
}

complete_request_forwarder::complete_request_forwarder(session_ptr hold, browser_side& browser, origin_side& origin,
                                                       transaction& tx)
    : request_forwarder(std::move(hold), browser, origin, tx) {
    OSTRANY_SESSION_DEBUG(browser_, "constructed");
}

std::string complete_request_forwarder::build_request() {
    return build_from_complete_client_request(tx_.flow().request);
}

void complete_request_forwarder::after_written() { steps::wait_for_response(hold_); }

partial_fixed_request_forwarder::partial_fixed_request_forwarder(session_ptr hold, browser_side& browser,
                                                                 origin_side& origin, transaction& tx,
                                                                 std::uint64_t missing_size)
    : request_forwarder(std::move(hold), browser, origin, tx), missing_size(missing_size) {
    OSTRANY_SESSION_DEBUG(browser_, "constructed");
}

std::string partial_fixed_request_forwarder::build_request() {
    return build_from_partial_client_request_with_fixed_body(tx_.flow().request);
}

void partial_fixed_request_forwarder::after_written() { steps::pump_fixed_request_body(hold_, missing_size); }

}  // namespace network
