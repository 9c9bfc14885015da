#include "libs/network_session/message_builders.hpp"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "include.core/records/proxy_error.hpp"
#include "include.core/utility/memory/spare_texts.hpp"
#include "libs.core/protocol/canonical.hpp"
#include "libs.core/protocol/target.hpp"
#include "libs/network_session/messages.hpp"

namespace network {

namespace {

std::size_t headers_size(const http::headers& headers) {
    std::size_t size = 0;
    for (const auto& h : headers) size += h.name.size() + h.value.size() + 4;
    return size;
}

char* put(char* p, std::string_view piece) {
    std::memcpy(p, piece.data(), piece.size());
    return p + piece.size();
}

// Writes the fields into room of headers_size(headers) bytes at `p`; answers the end.
char* put_headers(char* p, const http::headers& headers) {
    for (const auto& h : headers) {
        p = put(p, h.name);
        p = put(p, ": ");
        p = put(p, h.value);
        p = put(p, "\r\n");
    }
    return p;
}

// Sized once: the head and the body that follows it are written without growing the text, the head's
// pieces copied straight into its room. The text takes the room of one the forwarders gave back once
// written.
template <typename Spares>
std::string head_text(const std::string& start_line, const http::headers& headers, std::size_t body_size) {
    const std::size_t head_size = start_line.size() + 2 + headers_size(headers) + 2;
    std::string text = Spares::take(head_size + body_size);
    const std::size_t at = text.size();
    text.resize(at + head_size);
    char* p = put(text.data() + at, start_line);
    p = put_headers(put(p, "\r\n"), headers);
    put(p, "\r\n");
    return text;
}

std::string request_text(br::request& request, bool proxy_style, const std::string* body) {
    auto text = head_text<utility::spare_request_texts>(repack_request_line(request, proxy_style), request.headers,
                                                         body ? body->size() : 0);
    if (body) text += *body;
    return text;
}

std::string response_text(const br::response& response, const std::string* body) {
    auto text = head_text<utility::spare_answer_texts>(status_line_to_text(response), response.headers,
                                                        body ? body->size() : 0);
    if (body) text += *body;
    return text;
}

bool is_proxy_style(const br::request& request) { return request.style == br::proxy_style; }

// From this size on a body is sent from its own buffer (see build_from_complete_origin_response).
constexpr std::size_t in_place_body = 64 * 1024;

}  // namespace

std::string build_from_complete_client_request(const std::shared_ptr<br::request>& request) {
    auto& r = *request;
    const bool proxy = is_proxy_style(r);
    const std::string* body = nullptr;
    switch (body_present(r).kind) {
        case body_kind::no_body: break;
        case body_kind::fixed_body:
        case body_kind::chuncked_body:
            if (!r.body)
                throw proxy_error(
                    "build_from_complete_client_request - null body but headers indicate it should be present");
            body = r.body.get();
            break;
        default: throw proxy_error("build_from_complete_client_request - unexpected body type");
    }
    r.headers.remove("Transfer-Encoding");
    r.headers.remove("Content-Length");
    if (body) r.headers.set("Content-Length", std::to_string(body->size()));
    rewrite_host_from_url(r);
    return request_text(r, proxy, body);
}

std::string build_from_partial_client_request_with_fixed_body(const std::shared_ptr<br::request>& request) {
    auto& r = *request;
    const bool proxy = is_proxy_style(r);
    if (body_present(r).kind != body_kind::fixed_body) throw OSTRANY_PROXY_ERROR("unexpected body type");
    if (!r.body) throw OSTRANY_PROXY_ERROR("null body but headers indicate it should be present");
    r.headers.remove("Transfer-Encoding");
    if (!r.headers.contains("Content-Length"))
        throw proxy_error(
            "build_from_partial_client_request_with_fixed_body - original Content-Length header is missing");
    rewrite_host_from_url(r);
    return request_text(r, proxy, r.body.get());
}

std::string build_from_partial_client_request_with_chunked_body(const std::shared_ptr<br::request>& request,
                                                                std::string_view first_data) {
    auto& r = *request;
    if (body_present(r).kind != body_kind::chuncked_body) throw OSTRANY_PROXY_ERROR("unexpected body type");
    // Other codings stay: the chunks are decoded and framed again, the coded bytes in them pass as they are.
    std::string codings;
    for (const auto& value : r.headers.get_all("Transfer-Encoding")) {
        if (value.empty()) continue;
        if (!codings.empty()) codings += ", ";
        codings += value;
    }
    r.headers.remove("Content-Length");
    r.headers.remove("Transfer-Encoding");
    r.headers.set("Transfer-Encoding", codings);
    rewrite_host_from_url(r);
    auto text = head_text<utility::spare_request_texts>(repack_request_line(r, is_proxy_style(r)), r.headers,
                                                         first_data.size() + 24);
    if (!first_data.empty()) text += encode_chunk(first_data);
    return text;
}

std::string repack_request_line(const br::request& request, bool proxy_style) {
    std::string target;
    // An absolute URL inside a tunnel was checked to name the tunnel's origin; it goes in origin form.
    if (proxy_style || http::is_absolute_url(request.url)) {
        const http::uri* u = http::uri_factory::remembered(request.url);
        if (!u) throw proxy_error("repack_request_line - cannot parse URL: " + request.url);
        target = u->target;
    } else {
        if (request.url.empty() || request.url.front() != '/')
            throw proxy_error("repack_request_line - origin request does not start with /: " + request.url);
        target = request.url;
    }
    // The origin gets the path and query the filters judged (dot segments and needless escapes gone).
    target = http::normalised_target(target);
    if (target.empty()) target = "/";
    // The proxy speaks HTTP/1.1 to origins, whichever version the browser used.
    std::string line;
    line.reserve(request.method.size() + target.size() + 10);
    line += request.method;
    line += ' ';
    line += target;
    line += " HTTP/1.1";
    return line;
}

void rewrite_host_from_url(br::request& request) {
    if (request.style != br::proxy_style && !http::is_absolute_url(request.url)) return;
    // The origin gets the host the filters saw, in its canonical form.
    http::url_authority a;
    if (!http::parse_url_authority(request.url, a)) return;
    request.headers.set("Host", http::format_authority(a.host, a.port));
}

std::string build_from_complete_origin_response(const std::shared_ptr<br::response>& response) {
    auto& r = *response;
    // One pass drops both framings; the length of the body read then ends the field list.
    r.headers.remove_if([](const http::header& h) {
        return http::detail::iequals(h.name, "Transfer-Encoding") || http::detail::iequals(h.name, "Content-Length");
    });
    r.headers.set_moved("Content-Length", r.body ? std::to_string(r.body->size()) : std::string("0"));
    // A large body nothing else holds becomes the answer's text where it lies, the head moved in before
    // it: a copy of megabytes into fresh pages per download would cost more than the bytes themselves.
    if (r.body && r.body.use_count() == 1 && r.body->size() >= in_place_body) {
        std::string head = response_text(r, nullptr);
        std::string text = std::move(*r.body);
        text.insert(0, head);
        utility::spare_answer_texts::give_back(head);
        return text;
    }
    return response_text(r, r.body.get());
}

std::string build_from_complete_origin_response_to_head(const std::shared_ptr<br::response>& response) {
    auto& r = *response;
    r.headers.remove("Transfer-Encoding");
    if (r.body && !r.body->empty()) throw OSTRANY_PROXY_ERROR("origin response for HEAD request has non empty body");
    return response_text(r, nullptr);
}

std::string build_from_partial_origin_response_with_chunked_body(const std::shared_ptr<br::response>& response) {
    auto& r = *response;
    if (r.headers.contains("Content-Length"))
        throw proxy_error("build_from_partial_origin_response_with_chunked_body - Content-Length header is present");
    if (!r.headers.contains("Transfer-Encoding"))
        throw proxy_error(
            "build_from_partial_origin_response_with_chunked_body - Transfer-Encoding header is not present");
    if (!r.body) throw proxy_error("build_from_partial_origin_response_with_chunked_body - body is missing");
    if (r.body->empty()) throw proxy_error("build_from_partial_origin_response_with_chunked_body - body is empty");
    const auto chunk = encode_chunk(*r.body);
    return response_text(r, &chunk);
}

std::string build_from_partial_origin_response_with_fixed_body(const std::shared_ptr<br::response>& response) {
    auto& r = *response;
    if (!r.body) throw proxy_error("build_from_partial_origin_response_with_fixed_body - body is missing");
    r.headers.remove("Transfer-Encoding");
    if (!r.headers.contains("Content-Length"))
        throw proxy_error(
            "build_from_partial_origin_response_with_fixed_body - original Content-Length header is missing");
    return response_text(r, r.body.get());
}

std::string build_from_partial_origin_response_with_streamed_body(const std::shared_ptr<br::response>& response) {
    auto& r = *response;
    if (!r.body) throw proxy_error("build_from_partial_origin_response_with_streamed_body - body is missing");
    r.headers.remove("Transfer-Encoding");
    r.headers.remove("Content-Length");
    if (r.headers.count("Connection") > 1) r.headers.remove("Connection");
    r.headers.set("Connection", "close");
    return response_text(r, r.body.get());
}

std::string status_line_to_text(const br::response& response) {
    // The browser hears the proxy's own version; the origin's is its business with the proxy.
    char code[16];
    const auto end = std::to_chars(code, code + sizeof code, response.code).ptr;
    std::string line;
    line.reserve(9 + static_cast<std::size_t>(end - code) + 1 + response.code_str.size());
    line.append("HTTP/1.1 ").append(code, end).append(" ").append(response.code_str);
    return line;
}

std::string headers_to_text(const http::headers& headers) {
    std::string text(headers_size(headers), '\0');
    put_headers(text.data(), headers);
    return text;
}

std::string encode_chunk(std::string_view data) {
    char size[24];
    const int n = std::snprintf(size, sizeof size, "%zx", data.size());
    std::string text;
    text.reserve(static_cast<std::size_t>(n) + data.size() + 4);
    text.append(size, static_cast<std::size_t>(n));
    text += "\r\n";
    text += data;
    text += "\r\n";
    return text;
}

}  // namespace network
