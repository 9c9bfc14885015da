// Rule texts: a text either builds an engine or is refused with an error; a built engine answers every
// phase of a few fixed transactions with a decision whose rule is one of the text's rule lines.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <boost/lexical_cast.hpp>

#include "libs.core/adv/engine.hpp"
#include "libs.core/protocol/factory.hpp"

namespace {

std::shared_ptr<br::request> request(std::int32_t style, std::string_view head) {
    auto r = std::make_shared<br::request>();
    http::factory::construct_request(style, head, r);
    return r;
}

void judge(const adv::engine& e, std::string_view text, const std::shared_ptr<br::request>& rq,
           const std::shared_ptr<br::response>& rs, const adv::context& ctx) {
    adv::decision d;
    try {
        d = e.evaluate(rq, rs, ctx);
    } catch (const http::protocol_error&) {
        return;  // the request helpers may refuse a request's target
    }
    if (d.action == adv::action::none) std::abort();
    if (d.rule.empty()) {
        if (d.action != adv::action::allow) std::abort();
        return;
    }
    // The rule text is a cleaned line of the text, so it appears in it whole.
    if (text.find(d.rule) == std::string_view::npos) std::abort();
    const bool reply = d.rule.rfind("http_reply_access", 0) == 0;
    if (reply != (rs != nullptr)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::shared_ptr<adv::engine> e;
    try {
        e = adv::engine_factory::construct(text);
    } catch (const boost::bad_lexical_cast&) {
        return 0;
    } catch (const std::runtime_error&) {
        return 0;
    }
    if (!e) std::abort();

    static const auto proxy = request(br::proxy_style,
        "GET http://www.Example.com:8080/a/b?c=d HTTP/1.1\r\nHost: www.Example.com:8080\r\n"
        "User-Agent: Mozilla/5.0\r\nReferer: http://ref.example/\r\nContent-Type: text/plain\r\n\r\n");
    static const auto connect = request(br::proxy_style, "CONNECT [2001:db8::1]:443 HTTP/1.1\r\nHost: [2001:db8::1]:443\r\n\r\n");
    static const auto inner = [] {
        auto r = request(br::origin_style, "POST /x HTTP/1.1\r\nHost: inner.example\r\n\r\n");
        r->tunnel_host = "tunnel.example";
        return r;
    }();
    static const auto reply = [] {
        auto r = std::make_shared<br::response>();
        http::factory::construct_response("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n", r);
        return r;
    }();
    adv::context ctx;
    ctx.client = "10.1.2.3";
    ctx.destinations = {"", "192.0.2.1", "2001:db8::1"};
    for (const auto& rq : {proxy, connect, inner}) {
        ctx.connect_port = rq == inner ? "443" : "";
        judge(*e, text, rq, nullptr, ctx);
        judge(*e, text, rq, reply, ctx);
    }
    if (e->evaluate(nullptr, nullptr, ctx).action != adv::action::none) std::abort();
    return 0;
}
