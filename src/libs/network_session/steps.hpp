#pragma once
// The one door between session states: each function starts a state of the session with the parts
// that state uses. A state holds its session only through the opaque pointer below, which keeps the
// session alive and reaches nothing in it; the parts it works on it was given by reference.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/system/error_code.hpp>

#include "include.core/records/http_headers.hpp"
#include "libs.core/protocol/target.hpp"
#include "libs/network_session/transports.hpp"

namespace auth::negotiate { struct token; }
namespace br { class policy_run; struct generation; }
namespace http { class chunked_decoder; }
namespace network::origin { class sconn; }

namespace network {

class session;
struct accepted_peer;
using session_ptr = std::shared_ptr<session>;

// secure_reconnect: a new TLS connection for the inner requests of an intercepted tunnel.
enum class connection_action : std::int32_t { plain_origin = 1, secure_origin = 2, plain_tunnel = 3, secure_reconnect = 4 };

enum class peek_reason : std::int32_t { to_none = 0, to_fail = 1, to_decrypt = 2 };

// What the tunnel's peek at the browser's first bytes is for.
struct peek_info {
    peek_reason reason = peek_reason::to_none;
    std::int32_t code = 0;
    std::string message;
    std::shared_ptr<origin::sconn> origin;
    std::string extra;
};

// Why a policy is chosen: for the connection's identity (at the accept, after a reload), or again once
// the user is authenticated, when the processor the connection has may stay.
enum class policy_choice { identity, authenticated };

namespace steps {

// ---- entry and end of a transaction ----

// A connection the listener accepted (after its TLS handshake on the TLS listener).
void accept(const session_ptr& s, accepted_peer peer);
void wait_for_proxy_request(const session_ptr& s);
void wait_for_origin_request(const session_ptr& s);
// The transaction ended with its answer: the next request of the connection, or the close.
void complete_transaction(const session_ptr& s);
// The transaction ended with its answer and the connection closes.
void finish_transaction(const session_ptr& s);
// A failure ended the transaction: it is recorded and the connection closed.
void terminate(const session_ptr& s, const boost::system::error_code& error);
// Answers the template page of `code` with `message`, then closes the connection.
void fail_plain_request(const session_ptr& s, std::int32_t code, const std::string& message);
void reply_plain_error(const session_ptr& s, std::int32_t code, http::headers headers, const std::string& message);
// Writes the transaction's access log line (once).
void record_transaction(const session_ptr& s);
// Parses the complete request head that starts `data` (the bytes that followed it come along) and
// goes on with the request; the parse runs within this call.
void parse_proxy_request_head(const session_ptr& s, const std::string& data);
void parse_origin_request_head(const session_ptr& s, const std::string& data);

// ---- authentication ----

// After the request head's parse: authenticates the request when its policy asks, then goes on to
// the head's scan.
void check_authentication(const session_ptr& s, std::string extra);
// Chooses the policy again for the authenticated user, then calls `next`.
void switch_policy(const session_ptr& s, std::function<void()> next);
// The exchange of the listener's scheme, for a request its policy does not let through unauthenticated.
void authenticate_basic(const session_ptr& s, std::string extra);
void authenticate_labels(const session_ptr& s, std::string extra);
void authenticate_negotiate(const session_ptr& s, std::string extra);

// The Negotiate exchange needs another token: the body is drained, `token` (the proxy's) goes to the
// browser in a 407 and the connection waits for the next request.
void proceed_with_negotiate(const session_ptr& s, const auth::negotiate::token& token, std::string extra);

// ---- request road ----

// Chooses the connection's policy from `g` (on the services pool when it needs the directory),
// then calls `next` on the strand.
void choose_policy(const session_ptr& s, std::shared_ptr<const br::generation> g, std::function<void()> next,
                   policy_choice why = policy_choice::identity);
// Runs the paused filter work of `run` on the pools, resuming on the strand; `done` gets the failure.
void run_filter_steps(const session_ptr& s, std::shared_ptr<br::policy_run> run,
                      std::function<void(std::exception_ptr)> done);
void scan_proxy_request_head(const session_ptr& s, std::string extra);
void scan_origin_request_head(const session_ptr& s, std::string extra);
// Connects to the request's origin unless the kept connection serves, then goes on with the request.
void connect_origin_if_needed(const session_ptr& s, std::string extra);
void connect_origin(const session_ptr& s, network::target target, connection_action action, std::string extra);
// A new connection for a request whose head is already read; `then` goes on with the request.
void reconnect_origin(const session_ptr& s, std::function<void()> then);
// Watches the kept origin connection between two requests.
void watch_idle_origin(const session_ptr& s);
// Ends that watch; `then` learns whether the connection may carry the next request.
void end_idle_watch(const session_ptr& s, std::function<void(bool)> then);
// `extra`: the bytes that followed the request head.
void read_request_body(const session_ptr& s, std::string extra);
// The request with its whole body goes to the origin; then its response is awaited.
void forward_complete_request(const session_ptr& s);
// The request head with the part of its fixed-length body read so far goes to the origin; the
// `missing_size` bytes still to come are pumped after it.
void forward_partial_fixed_request(const session_ptr& s, std::uint64_t missing_size);
// Pumps the last `missing_size` bytes of a fixed-length request body to the origin, then awaits its
// response.
void pump_fixed_request_body(const session_ptr& s, std::uint64_t missing_size);

// ---- response ----

void wait_for_response(const session_ptr& s);
// `rest`: the bytes that followed the response head.
void read_response_body(const session_ptr& s, std::string rest);
// The body read so far goes to the response scan: all of it, or the part its filters asked for.
void process_complete_response(const session_ptr& s);
// `decoder` holds the chunked framing read so far behind the decoded body.
void process_partial_chunked_response(const session_ptr& s, std::shared_ptr<http::chunked_decoder> decoder);
void process_partial_fixed_response(const session_ptr& s, std::uint64_t missing_size);
void process_partial_streamed_response(const session_ptr& s);
// The rest of a body whose start the browser has: pumped from the origin as it arrives. `plain`:
// decoded chunks go on as they are, and the close ends the body.
void pump_chunked_response_body(const session_ptr& s, std::shared_ptr<http::chunked_decoder> tail, bool plain);
void pump_fixed_response_body(const session_ptr& s, std::uint64_t missing_size);
void pump_streamed_response_body(const session_ptr& s);
// The origin's answer is complete: the origin connection is kept unless the answer spent it, and the
// transaction ends.
void end_response(const session_ptr& s);

// ---- tunnels ----

void start_opaque_tunnel(const session_ptr& s, std::string extra);
void peek_tunnel(const session_ptr& s, peek_info info);
void reopen_tunnel_origin(const session_ptr& s, std::shared_ptr<origin::sconn> origin, std::function<void()> then);
// Intercepts the tunnel only to answer its first request with the page of `code`.
void decrypt_and_fail_tunnel(const session_ptr& s, std::int32_t code, const std::string& message);
// After the peek: TLS with the origin through `origin` (to `target`), then with the browser, then the
// requests inside the tunnel.
void decrypt_tunnel(const session_ptr& s, network::target target, std::shared_ptr<origin::sconn> origin);
// TLS with the browser under a certificate made for `host`, then the page of `code` for its first request.
void fail_tunnel(const session_ptr& s, const std::string& host, std::int32_t code, const std::string& message);

}  // namespace steps
}  // namespace network
