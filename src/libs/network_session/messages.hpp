#pragma once
// What the states share about messages and the proxy's own answers: where a request head ends, the
// body a head declares, what each connection style refuses, who asked to close, and the page
// variables and headers of an answer.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <vector>

#include "include.core/records/flow.hpp"
#include "include.core/records/http_headers.hpp"
#include "include.core/records/network_config.hpp"
#include "libs.core/protocol/target.hpp"

namespace network {

class browser_side;
class transaction;

// Where the request head ends in the bytes received so far, however they were split on arrival.
struct request_head_extent {
    bool complete = false;  // the blank line has arrived
    std::size_t size = 0;   // the head with its blank line; every byte so far while incomplete
};
request_head_extent find_request_head(std::string_view received);

enum class body_kind : std::int32_t { no_body = 0, fixed_body = 1, chuncked_body = 2, streamed_body = 3, unknown_body = 4 };

struct body_info {
    body_kind kind = body_kind::no_body;
    std::uint64_t size = 0;
};

std::string body_kind_to_string(body_kind kind);
std::string find_header(const http::headers& headers, std::string_view name);
// The body a request head declares; throws for a Content-Length that is not a number and for an
// unknown Transfer-Encoding.
body_info body_present(const br::request& request);
// What each connection style refuses in a parsed head; each throws with the reason the browser is told.
void validate_proxy_request(const br::request& request);
void validate_origin_request(const br::request& request);

// Sets the end of a timing pair to now when it goes out of scope.
class stamp_timing_end {
public:
    explicit stamp_timing_end(timing_pair& pair) : pair_(pair) {}
    ~stamp_timing_end() { pair_.end = flow_timings::now(); }
    stamp_timing_end(const stamp_timing_end&) = delete;
    stamp_timing_end& operator=(const stamp_timing_end&) = delete;

private:
    timing_pair& pair_;
};

bool client_asked_to_close(const std::shared_ptr<br::request>& request);
bool origin_asked_to_close(const br::response& response);

using page_variables = std::map<std::string, std::string>;

void fill_page_variables(const transaction& tx, std::int32_t code, page_variables& variables);
void fill_verdict_variables(const transaction& tx, page_variables& variables);
std::string categories_to_string(std::uint64_t mask);
std::string timings_to_string(const flow_timings& timings);
std::string filter_timings_to_string(const filter_durations& durations);
void add_informational_headers(const transaction& tx, http::headers& headers);
// The Negotiate reply token due on the connection, once, on a proxy-style answer.
void add_negotiate_header(browser_side& browser, const transaction& tx, http::headers& headers);
std::shared_ptr<br::response> make_response(const std::string& text);

struct target_factory {
    // The origin host and port of a request addressed to the proxy.
    static network::target parse(const std::shared_ptr<br::request>& request);
};

// What stays of the Connection fields after a hop-by-hop removal.
enum class connection_tokens {
    all_but_upgrade,       // every token but "upgrade"; rewritten only when it names upgrade
    close_and_keep_alive,  // only "close" and "keep-alive", in one field; none at all without them
};

// Removes, in one pass over the header list, Upgrade, Keep-Alive, TE, Trailer and the fields the
// Connection tokens name (never Host, Content-Length, Transfer-Encoding or Connection itself), names
// compared without case; with `proxy_fields` also Proxy-Connection, Proxy-Authorization and
// X-Tesmarq-ByPass. A rewritten Connection becomes one field at the end of the list.
void remove_hop_by_hop(http::headers& headers, connection_tokens keep, bool proxy_fields);

// Removes Upgrade and the hop-by-hop headers from a head's header list (all_but_upgrade, with
// "keep-alive" when no token is left).
void remove_upgrade_from_connection(http::headers& headers);

// Removes from a response head the hop-by-hop fields, the fields its Connection names and Connection
// itself; "Connection: close" stands at the end when the origin asked to close, as the browser
// connection then closes after the answer too.
void remove_origin_connection(http::headers& headers);

// The text every blocked request head is answered with.
extern const char* const request_block_text;

// The 400 page's text for a request the proxy would forward to itself.
extern const char* const proxy_itself_text;

// Whether connecting to (host, port) reaches one of the proxy's own listeners: the same port and
// the listener's address, or any address of this machine for a wildcard listener. `host` is in the
// canonical form of http::canonical_host (other spellings are read into it).
bool is_own_listener(const listener_config& settings, std::string_view host, std::string_view port);

// "[" + the texts joined with ", " + "]".
std::string join_addresses(const std::vector<std::string>& texts);
// Sets the start and the end of a flow timing pair to now.
void start_timing(timing_pair& pair);


}  // namespace network

namespace flt {
std::string filter_to_string(std::uint32_t filter);
}  // namespace flt
