#pragma once
// HTTP heads: parsing a received head into br::request / br::response.
//
// Both kinds (RFC 9112): lines end with CR LF, a bare LF is tolerated and a bare CR is an error; an
// empty line inside the head is an error; fields with an empty value are kept; Content-Length is
// digits only, a list of equal values ("5, 5") is that value and is stored as one field, and an
// empty, non-digit or differing Content-Length is an error, since it frames the body; an empty
// Transfer-Encoding is an error; several Transfer-Encoding fields are joined into the first, as one
// list in field order; status codes are three digits, 100-999.
//
// Request heads are strict, so that the proxy and the origin never frame a message differently:
// obs-fold, white space before ":", non-token field names, lines without ":", control characters,
// Content-Length with Transfer-Encoding, a second Host and an empty Host are errors. Further
// hardening: the method is a token, the version is HTTP/1.1 or HTTP/1.0, the Host value is
// host[:port], and an HTTP/1.0 request carries no Transfer-Encoding.
//
// Response heads are read as browsers read them, except for framing: a line without ":" or with a
// non-token name is skipped, obs-fold becomes a space, white space before ":" is removed, control
// characters other than tab in a value become spaces, and Transfer-Encoding wins over
// Content-Length, which is then removed.
#include <cstddef>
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

// Just past the empty line (CR LF or a bare LF) that ends the head at the start of `text`, or npos
// while it has not arrived. Empty lines before the start line are part of the head, not its end.
std::size_t end_of_head(std::string_view text) noexcept;

struct factory {
    // Splits `text` at the end of its head (end_of_head), parses the head and stores the rest in a new `extra`;
    // `body` becomes a new empty string. Empty lines (CR LF or LF) before the request line are
    // skipped (RFC 9112 section 2.2). Null record or no end of head: std::runtime_error.
    static void construct_request(std::string_view text, const std::shared_ptr<br::request>& request);
    // The same, then sets `style` (1 proxy, 2 origin). Callers use both argument orders, so both exist.
    static void construct_request(std::int32_t style, std::string_view text,
                                  const std::shared_ptr<br::request>& request);
    static void construct_request(std::string_view text, std::int32_t style,
                                  const std::shared_ptr<br::request>& request);
    // The same for a response; `body` becomes a new string holding the same bytes as `extra`. Empty
    // lines before the status line (after a 1xx answer) are skipped.
    static void construct_response(std::string_view text, const std::shared_ptr<br::response>& response);
    // construct_response of `head`, text that end_of_head already found to be one whole head (its
    // empty line the last bytes): the head is not searched again, and `extra` and `body` are empty.
    // construct_request of `head` with `style`, text that end_of_head already found to be one whole head
    // (its empty line the last bytes): the head is not searched again, and `extra` and `body` are empty.
    static void construct_request_head(std::string_view head, std::int32_t style,
                                       const std::shared_ptr<br::request>& request);
    static void construct_response_head(std::string_view head, const std::shared_ptr<br::response>& response);
};

}  // namespace http
