// Requests against a fixed engine that uses every acl type: any head the parser takes, with any client
// and destination texts, is judged in all three phases without a crash, the same way twice, or refused
// with the protocol error of the request helpers.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "libs.core/adv/engine.hpp"
#include "libs.core/protocol/factory.hpp"

namespace {

const char* const rules =
    "acl lan src 10.0.0.0/8 192.168.0.0-192.168.255.255 fe80::1%3 2001:db8::/32 x/999999999999\n"
    "acl far dst 0.0.0.0/0 ::/0\n"
    "acl web port 80 443 8000-\n"
    "acl low port -1023\n"
    "acl ok http_status 200-299\n"
    "acl shops dstdomain .shop.example shop.example .\n"
    "acl get method get HEAD\n"
    "acl bad dstdom_regex .*bad\\.example (.*\\.)?x+\n"
    "acl urls url_regex .*example.* https?://[^/]+/a/.* .*#frag\n"
    "acl refs referer .*ref.*\n"
    "acl refs2 referer_regex ^http://.*$\n"
    "acl agents browser .*Mozilla.* (?i).*curl.*\n"
    "acl json req_mime_type application/json\n"
    "acl html rep_mime_type text/html\n"
    "http_access deny bad\n"
    "http_access deny !lan far\n"
    "http_access allow get shops web\n"
    "http_access deny urls refs !low\n"
    "http_access deny refs2 agents json\n"
    "http_reply_access deny !ok\n"
    "http_reply_access deny html !agents\n"
    "http_reply_access allow all\n";

bool same(const adv::decision& a, const adv::decision& b) { return a.action == b.action && a.rule == b.rule; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto engine = adv::engine_factory::construct(rules);
    std::string_view input(reinterpret_cast<const char*>(data), size);
    if (input.empty()) return 0;
    // First byte: style and tunnel; then three lines of client, destination and CONNECT port; the rest a head.
    const unsigned char mode = static_cast<unsigned char>(input.front());
    input.remove_prefix(1);
    auto line = [&input] {
        const auto lf = input.find('\n');
        const auto l = input.substr(0, lf);
        input.remove_prefix(lf == std::string_view::npos ? input.size() : lf + 1);
        return std::string(l);
    };
    adv::context ctx;
    ctx.client = line();
    ctx.destinations = {line(), ""};
    ctx.connect_port = line();

    auto request = std::make_shared<br::request>();
    try {
        http::factory::construct_request(mode & 1 ? br::origin_style : br::proxy_style, input, request);
    } catch (const std::exception&) {
        return 0;
    }
    if (mode & 2) request->tunnel_host = "tunnel.bad.example";
    auto response = std::make_shared<br::response>();
    http::factory::construct_response(mode & 4 ? "HTTP/1.1 200 OK\r\nContent-Type: Text/HTML\r\n\r\n"
                                               : "HTTP/1.1 204 No Content\r\n\r\n", response);
    for (const auto& rs : {std::shared_ptr<br::response>(), response}) {
        try {
            const auto a = engine->evaluate(request, rs, ctx);
            const auto b = engine->evaluate(request, rs, ctx);
            if (!same(a, b) || a.action == adv::action::none) std::abort();
            if (!a.rule.empty() && (a.rule.rfind("http_reply_access", 0) == 0) != (rs != nullptr)) std::abort();
        } catch (const http::protocol_error&) {
        }
    }
    return 0;
}
