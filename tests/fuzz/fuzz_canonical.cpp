// The URL normaliser: normalised targets are stable, hold no dot segments and only target bytes, and
// the canonical view of any request line never fails.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "libs.core/protocol/canonical.hpp"
#include "libs.core/protocol/protocol.hpp"

namespace {

bool target_byte(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7F && c != '#' && c != '"' && c != '<' && c != '>' && c != '\\' && c != '^' &&
           c != '`' && c != '{' && c != '|' && c != '}' && c != '[' && c != ']';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const std::string once = http::normalised_target(text);
    if (http::normalised_target(once) != once) __builtin_trap();
    if (!once.empty() && once.front() == '/') {
        for (char c : once)
            if (!target_byte(c)) __builtin_trap();
        const auto path = std::string_view(once).substr(0, once.find('?'));
        for (std::string_view dots : {"/./", "/../"})
            if (path.find(dots) != std::string_view::npos) __builtin_trap();
        if (path.ends_with("/.") || path.ends_with("/..")) __builtin_trap();
        const std::string collapsed = http::collapsed_target(once);
        const auto cpath = std::string_view(collapsed).substr(0, collapsed.find('?'));
        if (cpath.find("//") != std::string_view::npos) __builtin_trap();
        if (http::collapsed_target(collapsed) != collapsed) __builtin_trap();
    }

    // The text as the target of each kind of request: the view is built and is stable.
    for (const char* method : {"GET", "CONNECT"}) {
        br::request r;
        r.method = method;
        r.url = std::string(text);
        r.style = br::proxy_style;
        r.headers.add("Host", "fallback.example:81");
        const std::string url = http::request_view(r)->url;
        if (http::request_view(r)->url != url) __builtin_trap();
    }
    br::request inner;
    inner.method = "GET";
    inner.url = std::string(text);
    inner.style = br::origin_style;
    inner.tunnel_host = "tunnel.example";
    inner.tunnel_port = "443";
    inner.headers.add("Host", "Other.Example");
    const auto held = http::request_view(inner);
    const auto& view = *held;
    if (view.host != "tunnel.example" || view.inner_host != "other.example") __builtin_trap();
    if (!view.url.starts_with("https://tunnel.example")) __builtin_trap();

    // The decoded form keeps the authority and query, holds no separator escape, parameter or dot
    // segment in its path, and is its own decoded form.
    const std::string url = http::canonical_url("http", "a.example", "", once);
    if (const std::string decoded = http::matching_url(url); !decoded.empty()) {
        if (!decoded.starts_with("http://a.example/")) __builtin_trap();
        const auto rest = std::string_view(decoded).substr(std::string_view("http://a.example").size());
        const auto path = rest.substr(0, rest.find('?'));
        for (std::string_view bad : {"%2F", "%5C", ";", "/./", "/../", "//"})
            if (path.find(bad) != std::string_view::npos) __builtin_trap();
        if (rest.size() - path.size() != url.size() - url.find('?') && url.find('?') != std::string::npos)
            __builtin_trap();
        if (!http::matching_url(decoded).empty()) __builtin_trap();
    }

    // Rule texts: the canonical form is its own canonical form, unless a "%" that starts no escape
    // comes right before one ("%%41", "%4%31"), which the rewrite turns into an escape.
    bool joined = false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] == '%' && text.substr(i + 1, 2).find_first_of("%\\") != std::string_view::npos) joined = true;
    for (const auto syntax : {http::rule_syntax::literal, http::rule_syntax::regex}) {
        if (joined) break;
        const auto rule = http::canonical_rule_text(text, syntax, true);
        const auto again = http::canonical_rule_text(rule.text, syntax, true);
        if (rule.dead.empty() && again.text != rule.text) __builtin_trap();
    }
    return 0;
}
