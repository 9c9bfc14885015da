#include "libs.core/protocol/factory.hpp"

#include <boost/lexical_cast.hpp>

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "libs.core/protocol/target.hpp"

namespace http {

namespace {

using detail::iequals;

// Splits a head into its lines. CR LF or a bare LF ends a line; a bare CR is an error. The lines
// end at the first empty line (the end of the head); anything but further empty lines after it is
// an error, because another parser would take it for the start of the body.
std::vector<std::string_view> split_lines(std::string_view head, const char* op) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    const std::size_t n = head.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (head[i] == '\r') {
            if (i + 1 >= n || head[i + 1] != '\n')
                throw protocol_error(std::string(op) + " - bare CR in head");
            lines.push_back(head.substr(start, i - start));
            ++i;
            start = i + 1;
        } else if (head[i] == '\n') {
            lines.push_back(head.substr(start, i - start));
            start = i + 1;
        }
    }
    if (start < n) lines.push_back(head.substr(start));
    return lines;
}

// The header lines: every line after the first, up to the first empty line.
std::vector<std::string_view> field_lines(const std::vector<std::string_view>& lines, const char* op) {
    std::vector<std::string_view> out;
    bool ended = false;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        if (lines[i].empty()) {
            ended = true;
            continue;
        }
        if (ended) throw protocol_error(std::string(op) + " - empty line inside head");
        out.push_back(lines[i]);
    }
    return out;
}

// HTTP-version = "HTTP/" DIGIT "." DIGIT (case-sensitive).
bool valid_version(std::string_view v) {
    return v.size() == 8 && v.substr(0, 5) == "HTTP/" && v[5] >= '0' && v[5] <= '9' && v[6] == '.' &&
           v[7] >= '0' && v[7] <= '9';
}

bool has_ctl(std::string_view s) {
    for (char c : s)
        if (detail::is_ctl_not_tab(c)) return true;
    return false;
}

// Framing fields shared by requests and responses: every Content-Length value is digits only and
// fits 64 bits, and all of them are equal.
void check_content_length(const headers& fields, const char* op) {
    bool seen = false;
    std::uint64_t first = 0;
    for (const auto& f : fields) {
        if (!iequals(f.name, "Content-Length")) continue;
        std::uint64_t value = 0;
        for (char c : f.value) {
            if (c < '0' || c > '9') throw protocol_error(std::string(op) + " - Content-Length is not a number");
            auto d = static_cast<std::uint64_t>(c - '0');
            if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
                throw protocol_error(std::string(op) + " - Content-Length is out of range");
            value = value * 10 + d;
        }
        if (seen && value != first)
            throw protocol_error(std::string(op) + " - different Content-Length values");
        seen = true;
        first = value;
    }
}

}  // namespace

void parse_request_headers(const std::shared_ptr<br::request>& request, std::string_view head) {
    static constexpr const char* op = "parse_request_headers";
    if (!request) throw protocol_error("parse_request_headers - request is null");
    request->raw.assign(head);
    const auto lines = split_lines(head, op);
    const std::string_view line = lines.empty() ? std::string_view() : lines.front();

    // Words split at every space and every tab, one separator at a time.
    std::string_view words[3];
    std::size_t count = 0, start = 0;
    for (std::size_t i = 0; i <= line.size() && count < 3; ++i) {
        if (i == line.size() || line[i] == ' ' || line[i] == '\t') {
            words[count++] = line.substr(start, i - start);
            start = i + 1;
        }
    }
    request->method.assign(words[0]);
    request->url.assign(words[1]);
    request->version.assign(words[2]);
    if (request->method.empty()) throw protocol_error("parse_request_headers - HTTP method is empty");
    if (request->url.empty()) throw protocol_error("parse_request_headers - HTTP URL is empty");
    if (request->version.empty()) throw protocol_error("parse_request_headers - HTTP version is empty");
    if (has_ctl(line)) throw protocol_error("parse_request_headers - request line holds a control character");
    if (!detail::is_token(request->method))
        throw protocol_error("parse_request_headers - HTTP method is not a token");
    if (!valid_version(request->version))
        throw protocol_error("parse_request_headers - HTTP version is not valid");

    headers parsed;
    parsed.append_lines(field_lines(lines, op));

    const auto hosts = parsed.count("Host");
    if (hosts > 1) throw protocol_error("parse_request_headers - more than one Host header");
    if (hosts == 1) {
        std::string h, p;
        if (!split_authority(*parsed.find("Host"), h, p) || h.empty())
            throw protocol_error("parse_request_headers - Host header is not a valid authority");
    }
    check_content_length(parsed, op);
    const bool has_te = parsed.contains("Transfer-Encoding");
    if (has_te && parsed.contains("Content-Length"))
        throw protocol_error("parse_request_headers - Content-Length and Transfer-Encoding together");
    if (has_te && request->version == "HTTP/1.0")
        throw protocol_error("parse_request_headers - Transfer-Encoding in an HTTP/1.0 request");

    for (auto& f : parsed) request->headers.add(f.name, f.value);
}

void parse_response_headers(const std::shared_ptr<br::response>& response, std::string_view head) {
    static constexpr const char* op = "parse_response_headers";
    if (!response) throw protocol_error("parse_response_headers - response is null");
    response->raw.assign(head);
    const auto lines = split_lines(head, op);
    const std::string_view first = lines.empty() ? std::string_view() : lines.front();
    if (has_ctl(first)) throw protocol_error("parse_response_headers - status line holds a control character");
    const std::string_view line = detail::trim(first);

    const auto sp = line.find(' ');
    if (sp == std::string_view::npos)
        throw protocol_error("parse_response_headers - cannot parse (part1) first line of HTTP response");
    response->version.assign(line.substr(0, sp));
    const std::string_view rest = detail::trim(line.substr(sp + 1));
    std::string_view code_text = rest;
    const auto sp2 = rest.find(' ');
    if (sp2 != std::string_view::npos) {
        code_text = rest.substr(0, sp2);
        response->code_str.assign(rest.substr(sp2 + 1));
    } else {
        response->code_str = "NotSpecified";
    }
    if (!valid_version(response->version))
        throw protocol_error("parse_response_headers - HTTP version is not valid");
    // A text that is no number at all fails with the conversion error, as callers expect.
    const auto code = boost::lexical_cast<std::int32_t>(std::string(code_text));
    if (code_text.size() != 3 || code_text[0] < '1' || code_text[0] > '9' || code_text[1] < '0' ||
        code_text[1] > '9' || code_text[2] < '0' || code_text[2] > '9')
        throw protocol_error("parse_response_headers - status code is not three digits");
    response->code = code;

    headers parsed;
    parsed.append_lines(field_lines(lines, op));
    check_content_length(parsed, op);
    for (auto& f : parsed) response->headers.add(f.name, f.value);
}

namespace {

// Position just past the first CR LF CR LF, or npos.
std::size_t end_of_head(std::string_view text) {
    if (text.size() < 4) return std::string_view::npos;
    auto pos = text.find("\r\n\r\n");
    return pos == std::string_view::npos ? pos : pos + 4;
}

}  // namespace

void factory::construct_request(std::string_view text, const std::shared_ptr<br::request>& request) {
    if (!request) throw std::runtime_error("factory::construct_request - request is null");
    // RFC 9112 2.2: empty lines before the request line are ignored.
    while (!text.empty()) {
        if (text.substr(0, 2) == "\r\n") text.remove_prefix(2);
        else if (text.front() == '\n') text.remove_prefix(1);
        else break;
    }
    const auto end = end_of_head(text);
    if (end == std::string_view::npos)
        throw std::runtime_error("factory::construct_request - no end of header in request");
    parse_request_headers(request, text.substr(0, end));
    request->extra = std::make_shared<std::string>(text.substr(end));
    request->body = std::make_shared<std::string>();
}

void factory::construct_request(std::int32_t style, std::string_view text,
                                const std::shared_ptr<br::request>& request) {
    construct_request(text, request);
    request->style = style;
}

void factory::construct_request(std::string_view text, std::int32_t style,
                                const std::shared_ptr<br::request>& request) {
    construct_request(style, text, request);
}

void factory::construct_response(std::string_view text, const std::shared_ptr<br::response>& response) {
    if (!response) throw std::runtime_error("factory::construct_response - response is null");
    const auto end = end_of_head(text);
    if (end == std::string_view::npos)
        throw std::runtime_error("factory::construct_response - no end of header in response");
    parse_response_headers(response, text.substr(0, end));
    response->extra = std::make_shared<std::string>(text.substr(end));
    response->body = std::make_shared<std::string>(text.substr(end));
}

}  // namespace http
