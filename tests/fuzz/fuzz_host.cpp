// Hosts and authorities: the canonical host form, the strict URL and CONNECT authority readers, and
// the password mask of log lines. Every reader of a request must agree on one host.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "libs.core/protocol/protocol.hpp"

namespace {

void check_canonical(std::string_view host) {
    std::string out;
    if (!http::canonical_host(host, out)) return;
    // A fixed point, in lower case, without a trailing dot, never empty.
    std::string again;
    if (!http::canonical_host(out, again) || again != out) __builtin_trap();
    if (out.empty() || out.back() == '.') __builtin_trap();
    for (char c : out)
        if (c >= 'A' && c <= 'Z') __builtin_trap();
    // An address is one the system reads the same way; a name is no address in any spelling.
    unsigned char bytes[16];
    if (out.find(':') != std::string::npos) {
        if (inet_pton(AF_INET6, out.c_str(), bytes) != 1) __builtin_trap();
    } else if (inet_pton(AF_INET, out.c_str(), bytes) != 1) {
        in_addr a{};
        if (inet_aton(out.c_str(), &a) != 0) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_canonical(text);

    http::url_authority a;
    if (http::parse_url_authority(text, a)) {
        check_canonical(a.host);
        if (!a.port.empty() && !http::valid_port(a.port)) __builtin_trap();
        // The URL parser, the filters' host and the origin read the same host.
        http::uri u;
        if (http::uri_factory::parse(text, u)) {
            std::string h;
            if (!http::canonical_host(u.host, h) || h != a.host || u.port != a.port) __builtin_trap();
        }
        auto r = std::make_shared<br::request>();
        r->method = "GET";
        r->url = std::string(text);
        r->style = br::proxy_style;
        r->headers.add("Host", "fallback.example:81");
        if (http::is_absolute_url(text) && http::get_host(r) != a.host) __builtin_trap();
        try {
            if (http::get_target_from_request(r).host != a.host) __builtin_trap();
        } catch (const http::protocol_error&) {
            // other schemes and a missing path are the target's to refuse
        }
    }

    std::string host, port;
    if (http::parse_connect_authority(text, host, port)) {
        check_canonical(host);
        auto r = std::make_shared<br::request>();
        r->method = "CONNECT";
        r->url = std::string(text);
        r->style = br::proxy_style;
        const auto t = http::get_target_from_request(r);
        if (t.host != host || t.port != port || http::get_host(r) != host) __builtin_trap();
    }

    // Masking is stable: a masked text is masked already.
    const auto masked = http::mask_url_passwords(text);
    if (http::mask_url_passwords(masked) != masked) __builtin_trap();
    return 0;
}
