// URLs and authorities: uri_factory::parse, the origin-form target, CONNECT targets, Base64.
#include <boost/url/parse.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "libs.core/protocol/protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    http::uri u;
    if (http::uri_factory::parse(text, u)) {
        if (u.url != text) __builtin_trap();
        // The target is a valid origin-form request target without the fragment.
        if (u.target.empty() || u.target[0] != '/' || u.target.find('#') != std::string::npos) __builtin_trap();
        if (!boost::urls::parse_origin_form(u.target)) __builtin_trap();
        for (char c : u.host) {
            const auto b = static_cast<unsigned char>(c);
            if (b <= 0x20 || b == 0x7F) __builtin_trap();
        }
    }

    // The same text as the target of a proxy-style request: CONNECT and GET.
    for (const char* method : {"CONNECT", "GET"}) {
        auto r = std::make_shared<br::request>();
        r->method = method;
        r->url = std::string(text);
        r->style = br::proxy_style;
        r->headers.add("Host", "fallback.example:81");
        const auto host = http::get_host(r);
        (void)http::get_full_url(r);
        try {
            const auto t = http::get_target_from_request(r);
            if (t.host != host || !http::valid_port(t.port)) __builtin_trap();
        } catch (const http::protocol_error&) {
        }
    }

    std::string h, p;
    if (http::split_authority(text, h, p)) {
        if (http::authority_host(text) != h) __builtin_trap();
    }

    // Base64: decoding then encoding is stable.
    const auto bytes = base64::decode(text);
    const auto again = base64::encode(bytes);
    if (base64::decode(again) != bytes) __builtin_trap();
    return 0;
}
