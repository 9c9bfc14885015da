#include <array>
#include <charconv>
#include <cstring>
#include <set>
#include <stdexcept>
#include <utility>

#include "include.core/utility/text/digit_frame.hpp"
#include "include.core/cats/names.hpp"
#include "libs.core/protocol/factory.hpp"
#include "libs/network_client/conn.hpp"
#include "libs/network_session/limits.hpp"
#include "libs/network_session/responder.hpp"
#include "libs/network_session/states.hpp"

namespace flt {

std::string filter_to_string(std::uint32_t filter) {
    static constexpr const char* names[] = {
        "filter_ads",   "filter_adv",   "filter_app",  "filter_av",    "filter_cats",    "filter_charset",
        "filter_ctiru", "filter_ctype", "filter_cust", "filter_fname", "filter_ftype",   "filter_geoip",
        "filter_gsb",   "filter_heu",   "filter_htm",  "filter_iwf",   "filter_lang",    "filter_proto",
        "filter_prv",   "filter_size",  "filter_tenants", "filter_yt"};
    if (filter < 1 || filter > 22)
        throw std::runtime_error("flt::filter_to_string - filter type unexpected " + std::to_string(filter));
    return names[filter - 1];
}

}  // namespace flt

namespace network {

std::string categories_to_string(std::uint64_t mask) {
    std::set<std::string> names;
    for (const auto& c : cats::categories())
        if (c.bit <= cats::highest_bit && (mask >> c.bit) & 1U) names.emplace(c.name);
    std::string out;
    for (const auto& n : names) {
        if (!out.empty()) out += ',';
        out += n;
    }
    return out;
}

namespace {

// Each answer carries both lists: written into a buffer on the stack (keys, a blank and a number of at
// most 20 digits each), then made a text once.
template <typename Number>
char* put_item(char* p, std::string_view key, Number value, bool first) {
    if (!first) *p++ = ',';
    std::memcpy(p, key.data(), key.size());
    p += key.size();
    *p++ = ' ';
    return std::to_chars(p, p + 24, value).ptr;
}

constexpr std::size_t longest_key = 16;

constexpr bool keys_fit() {
    for (const auto& field : flow_timings::fields())
        if (field.first.size() > longest_key) return false;
    for (const auto key : filter_durations::keys)
        if (key.size() > longest_key) return false;
    return true;
}
static_assert(keys_fit(), "a timing key is longer than the buffers allow");

// The frame's text with `values`' digits set; empty when one of them is not a single digit.
template <std::size_t N, typename Number>
std::string filled(const utility::text::digit_frame<N>& frame, const std::array<Number, N>& values) {
    if (!frame.fits(values)) return {};
    std::string out = frame.text();
    frame.set_digits(out.data(), values);
    return out;
}

// "key 0,key 0,...": the item before each key but the first ends with a comma.
template <typename Key>
auto listed(Key key) {
    return [key](std::size_t i) {
        std::string item = i > 0 ? "," : "";
        item.append(key(i)).push_back(' ');
        return item;
    };
}

}  // namespace

std::string timings_to_string(const flow_timings& timings) {
    constexpr auto fields = flow_timings::fields();
    // The whole-flow pair, first, is not written.
    constexpr std::size_t shown = fields.size() - 1;
    static_assert(fields[0].first == "flow");
    static const utility::text::digit_frame<shown> frame(
        "", listed([&](std::size_t i) { return fields[i + 1].first; }), 0, "");
    std::array<std::int64_t, shown> values;
    for (std::size_t i = 0; i < shown; ++i) values[i] = (timings.*(fields[i + 1].second)).milliseconds();
    if (auto out = filled(frame, values); !out.empty()) return out;
    char buffer[flow_timings::count * (longest_key + 26)];
    char* p = buffer;
    for (std::size_t i = 0; i < shown; ++i) p = put_item(p, fields[i + 1].first, values[i], i == 0);
    return std::string(buffer, p);
}

std::string filter_timings_to_string(const filter_durations& durations) {
    static const utility::text::digit_frame<filter_durations::count> frame(
        "", listed([](std::size_t i) { return filter_durations::keys[i]; }), 0, "");
    if (auto out = filled(frame, durations.ms); !out.empty()) return out;
    char buffer[filter_durations::count * (longest_key + 26)];
    char* p = buffer;
    for (std::size_t i = 0; i < filter_durations::count; ++i)
        p = put_item(p, filter_durations::keys[i], static_cast<std::uint32_t>(durations.ms[i]), i == 0);
    return std::string(buffer, p);
}

void add_informational_headers(const transaction& tx, http::headers& headers) {
    const auto& flow = tx.flow();
    headers.set("X-Ostrany-SessionID", std::to_string(tx.services().id));
    headers.set("X-Ostrany-RequestID", std::to_string(flow.id));
    headers.set_moved("X-Ostrany-RequestTimings", timings_to_string(flow.timings));
    headers.set_moved("X-Ostrany-ScanTimings", filter_timings_to_string(flow.durations));
}

void add_negotiate_header(browser_side& browser, const transaction& tx, http::headers& headers) {
    if (tx.flow().style != br::proxy_style || browser.nreply_token.empty()) return;
    headers.set("Proxy-Authenticate", "Negotiate " + browser.nreply_token);
    browser.nreply_token.clear();
}

std::shared_ptr<br::response> make_response(const std::string& text) {
    auto response = std::make_shared<br::response>();
    try {
        http::factory::construct_response(text, response);
        response->made_by_proxy = true;
    } catch (const std::exception&) {
        // The record keeps what was read of the answer.
    }
    return response;
}

void fill_verdict_variables(const transaction& tx, page_variables& v) {
    const auto& flow = tx.flow();
    const auto& request = flow.request;
    if (!request) return;
    const br::verdict* chosen = &request->verdict;
    bool from_response = false;
    if (!request->verdict.is_blocked() && flow.response && flow.response->verdict.is_blocked()) {
        chosen = &flow.response->verdict;
        from_response = true;
    }
    const auto& settings = *tx.services().settings;
    // A verdict no filter made still gets its page.
    v["FILTER"] = (chosen->filter >= 1 && chosen->filter <= 22) ? flt::filter_to_string(chosen->filter) : "filter_none";
    v["RESULT_ID"] = chosen->blocked == 1 ? "block" : "forward";
    v["RESULT_INFO"] = from_response ? "what and why: " + chosen->param1 + " - " + chosen->param2
                                     : "what blocked: " + chosen->param1 + " and why: " + chosen->param2;
    v["BYPASS"] = chosen->bypass == br::verdict::bypass_offered      ? settings.bypass_plain
                  : chosen->bypass == br::verdict::bypass_with_token ? settings.bypass_token
                                                                     : std::string();
    v["DEBUG_INFO"] = chosen->debug;
}

void fill_page_variables(const transaction& tx, std::int32_t code, page_variables& v) {
    const auto& flow = tx.flow();
    v["SESSION_ID"] = std::to_string(tx.services().id);
    v["USER_IP"] = flow.meta.user_ip;
    v["USER_NAME"] = flow.meta.user_name;
    v["AUTH_PKG"] = flow.meta.auth_package;
    if (const auto& r = flow.request) {
        v["POLICY"] = r->policy;
        v["REASON"] = r->reason;
        v["FLOW_ID"] = std::to_string(flow.id);
        v["URI"] = r->url;
        v["CATEGORIES"] = categories_to_string(static_cast<std::uint64_t>(r->categories));
        v["APP"] = r->app;
        v["TIMINGS"] = timings_to_string(flow.timings);
        v["FILTER_TIMINGS"] = filter_timings_to_string(flow.durations);
    } else {
        for (const char* name : {"POLICY", "REASON", "FLOW_ID", "URI", "CATEGORIES", "TIMINGS"}) v[name] = "";
    }
    if (code == 403) fill_verdict_variables(tx, v);
}

replying_with_plain_error::replying_with_plain_error(session_ptr hold, const session_services& services,
                                                     browser_side& browser, transaction& tx)
    : hold_(std::move(hold)), services_(services), browser_(browser), tx_(tx) {}

void replying_with_plain_error::reply_and_terminate(std::int32_t code, http::headers headers,
                                                    const std::string& message) {
    OSTRANY_SESSION_DEBUG(services_, "will now reply to client and terminate the connection");
    tx_.flow().timings.ttfbc.end = flow_timings::now();
    headers.set("Connection", "close");
    add_informational_headers(tx_, headers);
    add_negotiate_header(browser_, tx_, headers);
    error_reply reply;
    reply.code = code;
    for (const auto& h : headers) reply.headers.emplace_back(h.name, h.value);
    reply.message = message;
    fill_page_variables(tx_, code, reply.variables);
    response_ = services_.responder->select_template(reply);
    OSTRANY_SESSION_DEBUG(services_, "client <<< " + mask_credentials(response_));
    browser_.cancel_timeout();
    browser_.arm_timeout(services_.limits.write_progress);
    // The record names the answer from here on: a browser that hangs up while the page is written
    // ends the session from its read side, before this write's completion.
    tx_.flow().response = make_response(response_);
    browser_.conn().async_write(response_,
                                [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                                    self->handle_write(ec);
                                });
}

void replying_with_plain_error::handle_write(const boost::system::error_code& error) {
    browser_.cancel_timeout();
    if (error) {
        steps::terminate(hold_, error);
        return;
    }
    steps::finish_transaction(hold_);
}

}  // namespace network
