// The request head scan: block, postpone the block of a tunnel that will be intercepted, or pass the
// request on; and the removal of protocol upgrades and hop-by-hop headers from forwarded heads.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "include.core/records/proxy_error.hpp"
#include "libs.core/br/policy.hpp"
#include "libs.core/protocol/target.hpp"
#include "libs/network_session/decryptor.hpp"
#include "libs/network_session/filter_steps.hpp"
#include "libs/network_session/road.hpp"
#include "libs/network_session/steps.hpp"
#include "libs/perf/counters.hpp"

namespace network {

const char* const request_block_text =
    "The browser sent the proxy a complete request that must be blocked. The proxy replies with '403 Forbidden' "
    "HTTP response code. Connection between the browser and the proxy will now be terminated.";

// The filters could not read the request's Host or URL.
const char* const request_refused_text = "The browser sent the proxy a request whose origin server the filters cannot read: ";

network::target target_factory::parse(const std::shared_ptr<br::request>& request) {
    if (!request || request->style != br::proxy_style)
        throw OSTRANY_PROXY_ERROR("target_factory::parse - request is not proxy style");
    return http::get_target_from_request(request);
}

namespace {

using http::detail::ascii_lower;
using http::detail::iequals;

// Calls f with each non-empty token of a comma-separated list, trimmed.
template <typename F>
void for_each_token(std::string_view list, F&& f) {
    for (;;) {
        const auto comma = list.find(',');
        const auto token = http::detail::trim(list.substr(0, comma));
        if (!token.empty()) f(token);
        if (comma == std::string_view::npos) return;
        list.remove_prefix(comma + 1);
    }
}

// Fields that frame or address the message end to end: a Connection token never removes them.
bool end_to_end(std::string_view name) noexcept {
    switch (name.size()) {
        case 4: return iequals(name, "Host");
        case 10: return iequals(name, "Connection");
        case 14: return iequals(name, "Content-Length");
        case 17: return iequals(name, "Transfer-Encoding");
        default: return false;
    }
}

// The fields that never pass a hop, whatever Connection says.
bool always_hop_by_hop(std::string_view name, bool proxy_fields) noexcept {
    switch (name.size()) {
        case 2: return iequals(name, "TE");
        case 7: return iequals(name, "Upgrade") || iequals(name, "Trailer");
        case 10: return iequals(name, "Keep-Alive");
        case 16: return proxy_fields && (iequals(name, "Proxy-Connection") || iequals(name, "X-Tesmarq-ByPass"));
        case 19: return proxy_fields && iequals(name, "Proxy-Authorization");
        default: return false;
    }
}

// Up to this many names of Connection are looked for field by field.
constexpr std::size_t few_connection_names = 4;

}  // namespace

void remove_hop_by_hop(http::headers& headers, connection_tokens keep, bool proxy_fields) {
    const std::size_t n = headers.size();
    // Most heads hold none of these fields and no Connection: they are left as they are, at the cost
    // of one look at each name.
    std::size_t first = 0;
    while (first < n && !always_hop_by_hop(headers[first].name, proxy_fields) &&
           !iequals(headers[first].name, "Connection"))
        ++first;
    if (first == n) return;
    std::vector<char> drop(n, 0);
    bool connection = false;
    for (std::size_t i = first; i < n; ++i) {
        if (always_hop_by_hop(headers[i].name, proxy_fields)) drop[i] = 1;
        if (iequals(headers[i].name, "Connection")) connection = true;
    }
    bool upgrade = false;
    // The names Connection gives that could remove a field not removed already. A few (the usual
    // "close") are kept here and looked for one by one; the index below is for long lists.
    std::array<std::string_view, few_connection_names> few;
    std::size_t named = 0;
    if (connection) {
        for (std::size_t i = first; i < n && named <= few_connection_names; ++i) {
            if (!iequals(headers[i].name, "Connection")) continue;
            for_each_token(headers[i].value, [&](std::string_view token) {
                upgrade = upgrade || iequals(token, "upgrade");
                if (end_to_end(token) || always_hop_by_hop(token, false)) return;
                if (named < few_connection_names) few[named] = token;
                ++named;
            });
        }
    }
    if (connection && named <= few_connection_names) {
        for (std::size_t k = 0; k < named; ++k)
            for (std::size_t j = 0; j < n; ++j)
                if (iequals(headers[j].name, few[k])) drop[j] = 1;
    } else if (connection) {
        // The field names, lower-cased, in one sorted index; each name Connection gives is looked up
        // in it, so a Connection of thousands of names costs one search per name, and memory in
        // proportion to the fields, not to the names.
        std::string lowered;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> spans(n);  // offset and size in `lowered`
        for (std::size_t i = 0; i < n; ++i) {
            spans[i] = {static_cast<std::uint32_t>(lowered.size()), static_cast<std::uint32_t>(headers[i].name.size())};
            for (const char c : headers[i].name) lowered.push_back(ascii_lower(c));
        }
        auto name_at = [&](std::uint32_t i) {
            return std::string_view(lowered).substr(spans[i].first, spans[i].second);
        };
        std::vector<std::uint32_t> order(n);
        for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
        std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return name_at(a) < name_at(b); });
        std::string lower;
        for (std::size_t i = 0; i < n; ++i) {
            if (!iequals(headers[i].name, "Connection")) continue;
            for_each_token(headers[i].value, [&](std::string_view token) {
                upgrade = upgrade || iequals(token, "upgrade");
                if (end_to_end(token)) return;
                lower.assign(token);
                utility::text::ascii_lower_in_place(lower);
                auto at = std::lower_bound(order.begin(), order.end(), std::string_view(lower),
                                           [&](std::uint32_t a, std::string_view b) { return name_at(a) < b; });
                for (; at != order.end() && name_at(*at) == lower; ++at) drop[*at] = 1;
            });
        }
    }
    // Connection is rewritten to what it says of the connection, as the last field.
    const bool rewrite = connection && (keep == connection_tokens::close_and_keep_alive || upgrade);
    std::string kept;
    if (rewrite) {
        for (std::size_t i = 0; i < n; ++i) {
            if (!iequals(headers[i].name, "Connection")) continue;
            drop[i] = 1;
            for_each_token(headers[i].value, [&](std::string_view token) {
                const bool stays = keep == connection_tokens::all_but_upgrade
                                       ? !iequals(token, "upgrade")
                                       : iequals(token, "close") || iequals(token, "keep-alive");
                if (!stays) return;
                if (!kept.empty()) kept += ", ";
                kept += token;
            });
        }
        if (keep == connection_tokens::all_but_upgrade && kept.empty()) kept = "keep-alive";
    }
    std::size_t out = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (drop[i]) continue;
        if (out != i) headers[out] = std::move(headers[i]);
        ++out;
    }
    headers.truncate(out);
    if (!kept.empty()) headers.add("Connection", kept);
}

void remove_upgrade_from_connection(http::headers& headers) {
    remove_hop_by_hop(headers, connection_tokens::all_but_upgrade, false);
}

void remove_origin_connection(http::headers& headers) {
    bool close = false;
    for (std::size_t i = 0; i < headers.size(); ++i)
        if (iequals(headers[i].name, "Connection"))
            for_each_token(headers[i].value, [&](std::string_view token) { close = close || iequals(token, "close"); });
    remove_hop_by_hop(headers, connection_tokens::close_and_keep_alive, false);
    // What the origin said of its own connection is no word of the proxy's to the browser; only the
    // close the proxy makes after this answer is.
    headers.remove("Connection");
    if (close) headers.add("Connection", "close");
}

scanning_request_headers::scanning_request_headers(session_ptr hold, const session_services& services,
                                                   transaction& tx)
    : hold_(std::move(hold)), services_(services), tx_(tx) {
    OSTRANY_SESSION_DEBUG(services_, "constructed");
}

void scanning_request_headers::scan_headers(std::string extra) {
    OSTRANY_SESSION_DEBUG(services_, "starting scan of headers");
    auto& flow = tx_.flow();
    start_timing(flow.timings.scanc);
    const auto engines = tx_.engines();
    // The fields the browser's Connection names go before the filters add theirs, so that
    // "Connection: <name>" cannot strip a header a filter set.
    remove_hop_by_hop(flow.request->headers, connection_tokens::close_and_keep_alive, false);
    std::shared_ptr<br::policy_run> run;
    try {
        run = begin_filter_steps(
            [&] { return tx_.policy().begin_request_headers(engines, flow.meta, flow.request, flow.durations); });
    } catch (const http::protocol_error&) {
        scanned(std::current_exception(), nullptr, std::move(extra));
        return;
    }
    auto resume = [self = shared_from_this(), run, extra = std::move(extra)](std::exception_ptr error) mutable {
        self->scanned(error, run, std::move(extra));
    };
    steps::run_filter_steps(hold_, run, std::move(resume));
}

void scanning_request_headers::scanned(std::exception_ptr error, const std::shared_ptr<br::policy_run>& run,
                                       std::string extra) {
    auto& flow = tx_.flow();
    br::verdict verdict;
    bool refused = false;
    std::string refusal;
    {
        stamp_timing_end scan_end(flow.timings.scanc);
        if (run) flow.durations = run->timings();
        try {
            if (error) std::rethrow_exception(error);
            verdict = run->finish();
        } catch (const http::protocol_error& e) {
            refused = true;
            refusal = e.what();
        }
        flow.request->verdict = verdict;
    }
    if (refused) {
        steps::fail_plain_request(hold_, 400,
                                  request_refused_text + refusal +
                                      ". Connection between the browser and the proxy will now be terminated.");
        return;
    }
    if (verdict.is_blocked()) {
        if (postpone_block(verdict)) {
            OSTRANY_SESSION_DEBUG(services_, "postponing block of a connect tunnel");
        } else {
            perf::client::request_blocked();
            block(request_block_text);
            return;
        }
    }
    start_timing(flow.timings.ttfbo);
    next_step(std::move(extra));
}

scanning_proxy_request_headers::scanning_proxy_request_headers(session_ptr hold, const session_services& services,
                                                               transaction& tx)
    : scanning_request_headers(std::move(hold), services, tx) {}

void scanning_proxy_request_headers::block(const std::string& text) {
    const auto& request = tx_.request();
    if (http::is_connect(request) && decryptor(services_, tx_).should_decrypt(request)) {
        steps::decrypt_and_fail_tunnel(hold_, 403, text);
        return;
    }
    steps::fail_plain_request(hold_, 403, text);
}

void scanning_proxy_request_headers::next_step(std::string extra) {
    steps::connect_origin_if_needed(hold_, std::move(extra));
}

bool scanning_proxy_request_headers::postpone_block(const br::verdict&) {
    const auto& request = tx_.request();
    if (!http::is_connect(request)) return false;
    if (request.excludes & 0x1U) return false;
    if (services_.settings->decryption.mode != 2) return false;
    return decryptor(services_, tx_).should_decrypt(request);
}

scanning_origin_request_headers::scanning_origin_request_headers(session_ptr hold, const session_services& services,
                                                                 origin_side& origin, transaction& tx)
    : scanning_request_headers(std::move(hold), services, tx), origin_(origin) {}

void scanning_origin_request_headers::block(const std::string& text) { steps::fail_plain_request(hold_, 403, text); }

void scanning_origin_request_headers::next_step(std::string extra) {
    if (origin_.connected()) {
        OSTRANY_SESSION_DEBUG(services_, "we are already connected to origin within a decrypted tunnel");
        steps::read_request_body(hold_, std::move(extra));
        return;
    }
    // The last answer left the connection unfit for another request: the tunnel's target once more.
    OSTRANY_SESSION_DEBUG(services_, "the origin connection of the decrypted tunnel is gone, connecting again");
    steps::reconnect_origin(hold_, [hold = hold_, extra = std::move(extra)]() mutable {
        steps::read_request_body(hold, std::move(extra));
    });
}

bool scanning_origin_request_headers::postpone_block(const br::verdict&) { return false; }

}  // namespace network
