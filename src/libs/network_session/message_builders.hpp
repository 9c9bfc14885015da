#pragma once
// The message builders: every request sent to an origin and every response head sent to a browser
// is rebuilt from its parsed record. A builder edits the record's header list in place (the edits
// stay in the flow's record) and returns the bytes to write: start line, header lines, the empty
// line and, where it carries one, the body or its first part. Failures throw network::proxy_error.
#include <memory>
#include <string>
#include <string_view>

#include "include.core/records/http_headers.hpp"
#include "include.core/records/request.hpp"

namespace network {

// ---- requests ----

// Head and whole body: Transfer-Encoding and Content-Length are removed, and with a body (fixed or
// de-chunked) Content-Length is set to its size, as the last header.
std::string build_from_complete_client_request(const std::shared_ptr<br::request>& request);
// Head and the part of a fixed-length body read so far; the browser's Content-Length stays.
std::string build_from_partial_client_request_with_fixed_body(const std::shared_ptr<br::request>& request);
// Head of a chunked body that is passed on as it arrives, with the data decoded so far as its first
// chunk (none when empty). Transfer-Encoding becomes the browser's codings in one list (chunked last),
// Content-Length is removed.
std::string build_from_partial_client_request_with_chunked_body(const std::shared_ptr<br::request>& request,
                                                                std::string_view first_data);

// The request line in origin form: method, target, HTTP/1.1. For a proxy-style request the target
// is the URL parser's encoded path and query (never the fragment); an origin-style target must
// begin with "/".
std::string repack_request_line(const br::request& request, bool proxy_style);

// For a proxy-style request, sets Host to the authority of the URL, so that the origin is told of
// the same host the proxy connected to and the filters judged. Origin-style requests are left alone.
void rewrite_host_from_url(br::request& request);

// ---- responses ----

// Head and whole body: Transfer-Encoding and Content-Length removed, Content-Length set to the
// body's size ("0" without a body string).
std::string build_from_complete_origin_response(const std::shared_ptr<br::response>& response);
// The head of an answer to HEAD: Content-Length kept as the origin sent it; the body must be empty.
std::string build_from_complete_origin_response_to_head(const std::shared_ptr<br::response>& response);
// Head and the body received so far as one chunk; Content-Length must be absent and
// Transfer-Encoding present. The last chunk is not written here.
std::string build_from_partial_origin_response_with_chunked_body(const std::shared_ptr<br::response>& response);
// Head and the part of a fixed-length body received so far; the origin's Content-Length stays.
std::string build_from_partial_origin_response_with_fixed_body(const std::shared_ptr<br::response>& response);
// Head of a close-delimited body with what was received so far; Connection becomes "close".
std::string build_from_partial_origin_response_with_streamed_body(const std::shared_ptr<br::response>& response);

// ---- helpers ----

// HTTP/1.1, blank, status code in decimal, blank, reason phrase.
std::string status_line_to_text(const br::response& response);
// name ": " value CR LF per header, in list order.
std::string headers_to_text(const http::headers& headers);
// Lower-case hexadecimal length, CR LF, the data, CR LF ("0\r\n\r\n" for empty data).
std::string encode_chunk(std::string_view data);

}  // namespace network
