#include "libs.core/br/scanners.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <string_view>

#include <spdlog/spdlog.h>

#include "include.core/records/http_headers.hpp"
#include "include.core/utility/log/rate_limit.hpp"
#include "libs.core/flt/body_format.hpp"
#include "libs/perf/counters.hpp"

namespace br {

namespace {

using slot = br::timings::slot;
using counter = void (*)(std::uint8_t, std::uint64_t);

// The counter of each module, in slot order.
constexpr std::array<counter, br::timings::count> counters = {
    perf::filters::scanned_adblock,          perf::filters::scanned_privacy,
    perf::filters::scanned_categories,       perf::filters::scanned_apps_request,
    perf::filters::scanned_apps_endpoints,   perf::filters::scanned_iwf,
    perf::filters::scanned_ctiru,            perf::filters::scanned_custom_categories,
    perf::filters::scanned_protocol_request, perf::filters::scanned_protocol_endpoints,
    perf::filters::scanned_advanced_request, perf::filters::scanned_advanced_endpoints,
    perf::filters::scanned_advanced_origin,  perf::filters::scanned_adult_heuristics,
    perf::filters::scanned_safe_browsing,    perf::filters::scanned_tenants,
    perf::filters::scanned_youtube,          perf::filters::scanned_geoip,
    perf::filters::scanned_contents,         perf::filters::scanned_antivirus,
    perf::filters::scanned_adult_language,   perf::filters::scanned_html};

constexpr std::uint8_t outcome_clean = 0;
constexpr std::uint8_t outcome_blocked = 1;
constexpr std::uint8_t outcome_failed = 2;

// A filter that fails on every request (a service that is down) writes a few lines per window.
struct failure_log {
    utility::log::rate_limit limit{5, std::chrono::seconds(10)};
};

void warn_failure(std::size_t module, std::string_view text) {
    static std::array<failure_log, br::timings::count> logs;
    std::uint64_t suppressed = 0;
    if (!logs[module].limit.admit(suppressed)) return;
    spdlog::warn("filter {} failed, the transaction goes on without it: {}{}", br::timings::keys[module], text,
                 utility::log::suppressed_note(suppressed));
}

enum class phase { request, endpoints, response };

// The notes of the failures of one chain, joined by "; ".
void add_note(std::string& notes, std::string_view note) {
    if (!notes.empty()) notes += "; ";
    notes += note;
}

std::string exception_note(phase p, const std::exception& e) {
    const char* what = e.what();
    const std::string_view message = what ? what : "";
    if (p == phase::response) return std::string(message);
    return "exception: " + std::string(message.empty() ? std::string_view("n/a") : message);
}

// One step: runs the check, records its time and outcome. True when it blocked; `out` then holds
// its verdict. A failed check records 0 ms.
template <typename Check>
bool step(std::size_t module, phase p, br::timings& timings, std::string& notes, flt::verdict& out, Check&& check) {
    flt::verdict v;
    try {
        v = check();
    } catch (const std::exception& e) {
        timings[module] = 0;
        counters[module](outcome_failed, 0);
        // A request head whose Host or URL the parser refuses cannot be judged: it leaves the chain
        // for the session's 400 page.
        if (p == phase::request && dynamic_cast<const http::protocol_error*>(&e)) throw;
        auto note = exception_note(p, e);
        warn_failure(module, note);
        add_note(notes, note);
        return false;
    }
    timings[module] = static_cast<std::int32_t>(v.elapsed_ms);
    const bool blocked = v.action == flt::action::block;
    if (!v.debug.empty()) {
        counters[module](blocked ? outcome_blocked : outcome_failed, v.elapsed_ms);
        if (!blocked) warn_failure(module, v.debug);
        add_note(notes, v.debug);
    } else {
        counters[module](blocked ? outcome_blocked : outcome_clean, v.elapsed_ms);
    }
    if (!blocked) return false;
    out.assign(v);
    return true;
}

// The chain's verdict carries every note of the chain.
flt::verdict finish(flt::verdict v, std::string& notes) {
    v.debug = std::move(notes);
    return v;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// Every slot holds its filter: a holder is built from all of them.
filter_ptr required(filter_ptr f, const char* holder) {
    if (!f) throw std::invalid_argument(std::string(holder) + " - a filter slot is empty");
    return f;
}

}  // namespace

bool is_html_response(const std::shared_ptr<br::response>& response) {
    return flt::read_body_format(response).media_type.find("text/html") != std::string::npos;
}

cscanner::cscanner(filters f) : f_(std::move(f)) {
    for (auto* p : {&f_.ads, &f_.prv, &f_.cats, &f_.iwf, &f_.ctiru, &f_.cust, &f_.tenants, &f_.proto, &f_.geo,
                    &f_.heu, &f_.yt, &f_.gsb, &f_.app, &f_.adv})
        *p = required(std::move(*p), "br::cscanner");
}

flt::verdict cscanner::scan_request(const std::shared_ptr<flt::engines>& engines, const flt::scan_context& context,
                                    const std::shared_ptr<br::request>& request, br::timings& timings) const {
    std::string notes;
    flt::verdict v;
    auto run = [&](const filter_ptr& f, std::size_t module) {
        return step(module, phase::request, timings, notes, v,
                    [&] { return f->check_request(engines, context, request); });
    };
    if (run(f_.cats, slot::cats) || run(f_.app, slot::apph) || run(f_.iwf, slot::iwf) ||
        run(f_.ctiru, slot::ctiru) || run(f_.ads, slot::ads) || run(f_.prv, slot::prv) || run(f_.cust, slot::cust) ||
        run(f_.proto, slot::protoh) || run(f_.adv, slot::advh) || run(f_.heu, slot::heu) || run(f_.gsb, slot::gsb))
        return finish(flt::verdict::take(v), notes);
    // The restriction filters only add headers to what goes to the origin: a tunnel has none.
    if (request && !iequals_ascii(request->method, "CONNECT")) {
        if (run(f_.tenants, slot::ten)) return finish(flt::verdict::take(v), notes);
        // The YouTube filter's verdict is never the chain's: its headers stay on the request.
        flt::verdict dropped;
        step(slot::yt, phase::request, timings, notes, dropped,
             [&] { return f_.yt->check_request(engines, context, request); });
    }
    return finish(flt::empty_verdict(), notes);
}

flt::verdict cscanner::scan_endpoints(const std::shared_ptr<flt::engines>& engines, const flt::scan_context& context,
                                      const std::shared_ptr<br::request>& request,
                                      const std::vector<std::string>& addresses, br::timings& timings) const {
    std::string notes;
    flt::verdict v;
    auto run = [&](const filter_ptr& f, std::size_t module) {
        return step(module, phase::endpoints, timings, notes, v,
                    [&] { return f->check_endpoints(engines, context, request, addresses); });
    };
    if (run(f_.geo, slot::geo) || run(f_.proto, slot::protoe) || run(f_.app, slot::appe) || run(f_.adv, slot::adve))
        return finish(flt::verdict::take(v), notes);
    return finish(flt::empty_verdict(), notes);
}

oscanner::oscanner(filters f, sizes s, bool reads_bodies) : f_(std::move(f)), s_(s), reads_bodies_(reads_bodies) {
    for (auto* p : {&f_.cnt, &f_.adv, &f_.lang, &f_.htm, &f_.av}) *p = required(std::move(*p), "br::oscanner");
    for (auto* n : {&s_.cnt, &s_.lang, &s_.htm, &s_.av}) *n = std::min(*n, max_buffered_body);
}

flt::verdict oscanner::scan_response(const std::shared_ptr<flt::engines>& engines, const flt::scan_context& context,
                                     const std::shared_ptr<br::request>& request,
                                     const std::shared_ptr<br::response>& response, bool complete,
                                     br::timings& timings) const {
    std::string notes;
    flt::verdict v;
    auto run = [&](const filter_ptr& f, std::size_t module) {
        return step(module, phase::response, timings, notes, v,
                    [&] { return f->check_response(engines, context, request, response); });
    };
    if (run(f_.cnt, slot::cnt) || run(f_.adv, slot::advo) || run(f_.av, slot::av))
        return finish(flt::verdict::take(v), notes);
    // The last step's verdict is the chain's, whatever its action: a page the HTML filter rewrote
    // comes back as modify.
    const bool html = complete && response && is_html_response(response);
    const auto& last = html ? f_.htm : f_.lang;
    const std::size_t module = html ? slot::htm : slot::lang;
    flt::verdict result;
    try {
        result = last->check_response(engines, context, request, response);
    } catch (const std::exception& e) {
        timings[module] = 0;
        counters[module](outcome_failed, 0);
        auto note = exception_note(phase::response, e);
        warn_failure(module, note);
        add_note(notes, note);
        return finish(flt::empty_verdict(), notes);
    }
    timings[module] = static_cast<std::int32_t>(result.elapsed_ms);
    const bool blocked = result.action == flt::action::block;
    counters[module](blocked ? outcome_blocked : result.debug.empty() ? outcome_clean : outcome_failed,
                     result.elapsed_ms);
    if (!result.debug.empty()) {
        if (!blocked) warn_failure(module, result.debug);
        add_note(notes, result.debug);
    }
    return finish(flt::verdict::take(result), notes);
}

std::uint64_t oscanner::wanted_body_size(const std::shared_ptr<br::request>&,
                                         const std::shared_ptr<br::response>& response) const {
    std::uint64_t wanted = 0;
    auto ask = [&](const filter_ptr& f, std::uint64_t bytes) {
        if (f->wants_body(response)) wanted = std::max(wanted, bytes);
    };
    ask(f_.cnt, s_.cnt);
    ask(f_.lang, s_.lang);
    ask(f_.htm, s_.htm);
    ask(f_.av, s_.av);
    return wanted;
}

}  // namespace br
