// The request head scan: block, postpone the block of a tunnel that will be intercepted, or pass the
// request on; and the removal of protocol upgrades and hop-by-hop headers from forwarded heads.
#include <set>
#include <string_view>
#include <vector>

#include "libs.core/br/filter.hpp"
#include "libs.core/protocol/target.hpp"
#include "libs/network_session/forwarding.hpp"
#include "libs/network_session/idle_origin.hpp"
#include "libs/network_session/interception.hpp"
#include "libs/network_session/processor.hpp"
#include "libs/network_session/road.hpp"
#include "libs/network_session/states.hpp"
#include "libs/perf/counters.hpp"

namespace network {

const char* const request_block_text =
    "The browser sent the proxy a complete request that must be blocked. The proxy replies with '403 Forbidden' "
    "HTTP response code. Connection between the browser and the proxy will now be terminated.";

network::target target_factory::parse(const std::shared_ptr<br::request>& request) {
    if (!request || request->style != br::proxy_style)
        throw OSTRANY_PROXY_ERROR("target_factory::parse - request is not proxy style");
    return http::get_target_from_request(request);
}

namespace {

std::vector<std::string_view> split_tokens(std::string_view value) {
    std::vector<std::string_view> out;
    for (;;) {
        const auto comma = value.find(',');
        const auto piece = http::detail::trim(value.substr(0, comma));
        if (!piece.empty()) out.push_back(piece);
        if (comma == std::string_view::npos) return out;
        value.remove_prefix(comma + 1);
    }
}

bool icontains(std::string_view text, std::string_view part) {
    if (part.size() > text.size()) return false;
    for (std::size_t i = 0; i + part.size() <= text.size(); ++i)
        if (http::detail::iequals(text.substr(i, part.size()), part)) return true;
    return false;
}

// Fields that frame or address the message end to end: a Connection token never removes them.
bool end_to_end(std::string_view name) {
    for (std::string_view kept : {"Host", "Content-Length", "Transfer-Encoding", "Connection"})
        if (http::detail::iequals(name, kept)) return true;
    return false;
}

}  // namespace

void remove_upgrade_from_connection(http::headers& headers) {
    // The fields the Connection headers name are meant for this hop only.
    std::set<std::string> named;
    for (const auto& value : headers.get_all("Connection"))
        for (const auto token : split_tokens(value))
            if (!end_to_end(token)) named.insert(http::detail::to_lower(token));

    const std::string first = find_header(headers, "Connection");
    if (first.empty()) {
        headers.remove("Upgrade");
    } else if (icontains(first, "upgrade")) {
        std::string kept;
        for (const auto token : split_tokens(first)) {
            if (http::detail::iequals(token, "upgrade")) continue;
            if (!kept.empty()) kept += ", ";
            kept += token;
        }
        headers.remove("Connection");
        headers.set("Connection", kept.empty() ? std::string("keep-alive") : kept);
        headers.remove("Upgrade");
    }
    for (const auto& name : named) headers.remove(name);
    // An upgrade is never passed on, whatever Connection says.
    for (const char* name : {"Upgrade", "Keep-Alive", "TE", "Trailer"}) headers.remove(name);
}

scanning_request_headers::scanning_request_headers(std::shared_ptr<network::session> session)
    : session_(std::move(session)) {
    if (!session_ || !session_->flow.request) throw OSTRANY_PROXY_ERROR("request in the flow is null");
    OSTRANY_SESSION_DEBUG(session_, "constructed");
}

void scanning_request_headers::scan_headers(std::string extra) {
    auto& s = session_;
    OSTRANY_SESSION_DEBUG(s, "starting scan of headers");
    auto& flow = s->flow;
    start_timing(flow.timings.scanc);
    br::verdict verdict;
    {
        stamp_timing_end scan_end(flow.timings.scanc);
        const auto engines = s->filter ? s->filter->engines() : nullptr;
        if (!s->policy) throw OSTRANY_PROXY_ERROR("policy is null");
        verdict = s->policy->scan_request_headers(engines, flow.meta, *flow.request, flow.durations);
        flow.request->verdict = verdict;
    }
    if (verdict.is_blocked()) {
        if (postpone_block(verdict)) {
            OSTRANY_SESSION_DEBUG(s, "postponing block of a connect tunnel");
        } else {
            perf::client::request_blocked();
            block(request_block_text);
            return;
        }
    }
    remove_upgrade_from_connection(flow.request->headers);
    start_timing(flow.timings.ttfbo);
    next_step(std::move(extra));
}

scanning_proxy_request_headers::scanning_proxy_request_headers(std::shared_ptr<network::session> session)
    : scanning_request_headers(std::move(session)) {
    if (session_->flow.style != br::proxy_style) throw OSTRANY_PROXY_ERROR("flow style is not proxy_style");
}

void scanning_proxy_request_headers::block(const std::string& text) {
    const auto& request = session_->flow.request;
    if (http::is_connect(request) && decryptor(session_).should_decrypt(*request)) {
        decrypt_and_fail_tunnel(session_, 403, text);
        return;
    }
    fail_plain_request(session_, 403, text);
}

void scanning_proxy_request_headers::next_step(std::string extra) {
    std::make_shared<check_if_origin_connect_needed>(session_)->connect(std::move(extra));
}

bool scanning_proxy_request_headers::postpone_block(const br::verdict& verdict) {
    if (!verdict.is_blocked()) throw OSTRANY_PROXY_ERROR("panic verdict is not blocked");
    const auto& request = session_->flow.request;
    if (!request) return false;
    if (!http::is_connect(request)) return false;
    if (request->excludes & 0x1U) return false;
    if (session_->settings.decryption.mode != 2) return false;
    return decryptor(session_).should_decrypt(*request);
}

scanning_origin_request_headers::scanning_origin_request_headers(std::shared_ptr<network::session> session)
    : scanning_request_headers(std::move(session)) {}

void scanning_origin_request_headers::block(const std::string& text) { fail_plain_request(session_, 403, text); }

void scanning_origin_request_headers::next_step(std::string extra) {
    auto& s = session_;
    if (s->origin) {
        OSTRANY_SESSION_DEBUG(s, "we are already connected to origin within a decrypted tunnel");
        std::make_shared<reading_request_body>(s)->read_body(std::move(extra));
        return;
    }
    // The last answer left the connection unfit for another request: the tunnel's target once more.
    OSTRANY_SESSION_DEBUG(s, "the origin connection of the decrypted tunnel is gone, connecting again");
    reconnect_origin(s, [s, extra = std::move(extra)]() mutable {
        std::make_shared<reading_request_body>(s)->read_body(std::move(extra));
    });
}

bool scanning_origin_request_headers::postpone_block(const br::verdict&) { return false; }

}  // namespace network
