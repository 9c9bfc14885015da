#pragma once
// HTTP heads: parsing a received head into br::request / br::response.
//
// Strict RFC 9112 parsing, so that the proxy and the origin never frame a message differently: lines end with CR LF, a bare LF is tolerated and a
// bare CR is an error; an empty line inside the head, obs-fold, white space before ":", non-token
// field names, lines without ":" and control characters are errors; two different Content-Length
// values, a Content-Length that is not digits only, or Content-Length with Transfer-Encoding in a
// request are errors; status codes are three digits, 100-999. Further hardening: the method is a
// token, the version is HTTP/<digit>.<digit>, a request holds at most one Host field, whose value
// is host[:port], and an HTTP/1.0 request carries no Transfer-Encoding.
#include <cstdint>
#include <memory>
#include <string_view>

#include "include.core/records/request.hpp"

namespace http {

// Fills `request` from a head (request line through the closing CR LF CR LF): raw, method, url,
// version and the header fields. Throws http::protocol_error; a failure leaves the record partly
// filled.
void parse_request_headers(const std::shared_ptr<br::request>& request, std::string_view head);

// Fills `response` from a head: raw, version, code, code_str and the header fields. Throws
// http::protocol_error, or boost::bad_lexical_cast when the status code is not a number.
void parse_response_headers(const std::shared_ptr<br::response>& response, std::string_view head);

struct factory {
    // Splits `text` at its first CR LF CR LF, parses the head and stores the rest in a new `extra`;
    // `body` becomes a new empty string. Empty lines (CR LF or LF) before the request line are
    // skipped (RFC 9112 section 2.2). Null record or no end of head: std::runtime_error.
    static void construct_request(std::string_view text, const std::shared_ptr<br::request>& request);
    // The same, then sets `style` (1 proxy, 2 origin). Callers use both argument orders, so both exist.
    static void construct_request(std::int32_t style, std::string_view text,
                                  const std::shared_ptr<br::request>& request);
    static void construct_request(std::string_view text, std::int32_t style,
                                  const std::shared_ptr<br::request>& request);
    // The same for a response; `body` becomes a new string holding the same bytes as `extra`.
    static void construct_response(std::string_view text, const std::shared_ptr<br::response>& response);
};

}  // namespace http
