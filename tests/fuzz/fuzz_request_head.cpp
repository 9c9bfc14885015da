// Request heads: the factory and every question the session and the filters ask of the record.
// Invariants: the head and `extra` rebuild the input; one host for filtering and forwarding.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "libs.core/protocol/protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte picks the style (0, 1 or 2); the rest is the received text.
    const std::int32_t style = data[0] % 3;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    auto r = std::make_shared<br::request>();
    try {
        http::factory::construct_request(style, text, r);
    } catch (const std::exception&) {
        return 0;
    }
    // raw + extra is the input without the skipped empty lines in front.
    const std::string joined = r->raw + *r->extra;
    if (text.size() < joined.size() || text.substr(text.size() - joined.size()) != joined) __builtin_trap();
    if (r->raw.size() < 4 || r->raw.compare(r->raw.size() - 4, 4, "\r\n\r\n") != 0) __builtin_trap();
    // Empty values are kept; the framing fields are never empty, never both, and one Content-Length.
    std::size_t lengths = 0, codings = 0, hosts = 0;
    for (const auto& f : r->headers) {
        if (f.value.find_first_of("\r\n", 0) != std::string::npos) __builtin_trap();
        if (!http::detail::is_token(f.name)) __builtin_trap();
        const bool framing = http::detail::iequals(f.name, "Content-Length") ||
                             http::detail::iequals(f.name, "Transfer-Encoding") || http::detail::iequals(f.name, "Host");
        if (framing && f.value.empty()) __builtin_trap();
        lengths += http::detail::iequals(f.name, "Content-Length");
        codings += http::detail::iequals(f.name, "Transfer-Encoding");
        hosts += http::detail::iequals(f.name, "Host");
    }
    if (lengths > 1 || (lengths > 0 && codings > 0) || hosts > 1) __builtin_trap();
    const auto host = http::get_host(r);
    const auto full = http::get_full_url(r);
    if (full.empty()) __builtin_trap();
    (void)http::is_connect(r);
    (void)http::get_content_type(r);
    (void)http::get_file_name(true, r, nullptr);
    try {
        const auto t = http::get_target_from_request(r);
        if (t.host.empty() || !http::valid_port(t.port)) __builtin_trap();
        // Filtering and forwarding use one host.
        if (host != t.host) __builtin_trap();
        if (!http::is_connect(r)) {
            // A forwarded request is absolute and logs its URL unchanged; its target is origin-form.
            if (full != r->url) __builtin_trap();
            http::uri u;
            if (!http::uri_factory::parse(r->url, u) || u.target.empty() || u.target[0] != '/') __builtin_trap();
        }
    } catch (const http::protocol_error&) {
    }
    return 0;
}
