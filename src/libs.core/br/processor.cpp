#include "libs.core/br/processor.hpp"

#include <array>
#include <stdexcept>

#include "include.core/utility/text/text.hpp"
#include "libs.core/br/gray/engine.hpp"
#include "libs.core/flt/body_format.hpp"
#include "libs.core/flt/engines.hpp"
#include "libs.core/flt/request_host.hpp"
#include "libs.core/protocol/content.hpp"
#include "libs.core/protocol/target.hpp"

namespace br {

namespace {

using utility::text::iends_with;

// Hosts whose "*/*" requests from Chrome are scripts and frames, not pictures: an image would break
// them. Two advertising networks, an ad-tag service, the video site and its image host.
constexpr std::array<std::string_view, 5> not_image_hosts = {
    "doubleclick.net", "googlesyndication.com", "googletagservices.com", "youtube.com", "ytimg.com"};

std::string_view header_value(const br::request& request, std::string_view name) {
    const auto* v = request.headers.find(name);
    return v ? std::string_view(*v) : std::string_view();
}

void join_note(std::string& debug, std::string_view note) {
    if (!debug.empty()) debug += "; ";
    debug += note;
}

bool blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

constexpr std::string_view bypass_name = "X-Tesmarq-ByPass";

std::string exception_text(const std::exception& e) {
    const char* what = e.what();
    return std::string("exception: ") + ((what && *what) ? what : "n/a");
}

}  // namespace

br::verdict to_verdict(flt::verdict&& v) {
    br::verdict r;
    r.blocked = v.action == flt::action::block ? 1 : 0;
    r.filter = v.filter;
    r.param1 = std::move(v.param1);
    r.param2 = std::move(v.param2);
    return r;
}

std::uint32_t bypass_mode(const gl::config& bypass, std::uint32_t filter) {
    if (!bypass.bypass_allowed || filter == flt::filter_adv) return br::verdict::bypass_none;
    if (filter >= bypass.filters.size() || !bypass.filters.test(filter)) return br::verdict::bypass_none;
    return bypass.validate_token ? br::verdict::bypass_with_token : br::verdict::bypass_offered;
}

bool guess_image_request(std::string_view url, std::string_view host, std::string_view accept,
                         std::string_view user_agent, bool apply_replace_heuristics) {
    if (accept.size() >= 6 && accept.find("image/") != std::string_view::npos) return true;
    if (accept.size() >= 3 && accept.find(".js") != std::string_view::npos) return false;
    if (!apply_replace_heuristics) return false;
    if (user_agent.size() < 7 || user_agent.find("Chrome/") == std::string_view::npos) return false;
    if (accept != "*/*") return false;
    const auto path = url.substr(0, url.find('?'));
    for (std::string_view ext : {".js", ".css", ".swf"})
        if (iends_with(path, ext)) return false;
    for (auto domain : not_image_hosts)
        if (iends_with(host, domain)) return false;
    return true;
}

std::bitset<23> enabled_after_grant(const gl::config& bypass) {
    auto enabled = ~bypass.filters;
    enabled.set(flt::filter_adv);
    return enabled;
}

flt::scan_context make_scan_context(const network::flow_meta& meta, const br::request& request,
                                    const gl::config& bypass) {
    flt::scan_context c;
    c.categories = request.categories;
    c.app = request.app;
    if (request.excludes & exclude_filter) {
        if (request.bypass_grant)
            c.enabled = enabled_after_grant(bypass);
        else
            c.enabled.reset();
    }
    c.user_ip = meta.user_ip;
    c.user_name = meta.user_name;
    c.origin_ip = meta.origin_ip;
    return c;
}

namespace {

// Calls f(name, value, whole pair) for each pair of a Cookie value (RFC 6265: pairs between ";", white
// space around them and around the name and value left out). Stops when f returns true.
template <typename F>
bool for_each_cookie(std::string_view text, F&& f) {
    for (;;) {
        const auto semi = text.find(';');
        const auto pair = trim(text.substr(0, semi));
        const auto eq = pair.find('=');
        if (eq != std::string_view::npos && f(trim(pair.substr(0, eq)), trim(pair.substr(eq + 1)), pair)) return true;
        if (semi == std::string_view::npos) return false;
        text.remove_prefix(semi + 1);
    }
}

}  // namespace

std::string bypass_token_from_request(const br::request& request) {
    if (const auto* v = request.headers.find(bypass_name); v && !v->empty()) return *v;
    std::string token;
    for (const auto& field : request.headers) {
        if (!utility::text::iequals(field.name, "Cookie")) continue;
        // The name is compared exactly: "aX-Tesmarq-ByPass" is another cookie.
        if (for_each_cookie(field.value, [&](std::string_view name, std::string_view value, std::string_view) {
                if (name != bypass_name) return false;
                // The first "="-part of the value is the token.
                token.assign(trim(value.substr(0, value.find('='))));
                return !token.empty();
            }))
            break;
    }
    return token;
}

void remove_bypass_cookie(br::request& request) {
    bool emptied = false;
    for (auto& field : request.headers) {
        if (!utility::text::iequals(field.name, "Cookie")) continue;
        if (!for_each_cookie(field.value, [](std::string_view name, std::string_view, std::string_view) {
                return name == bypass_name;
            }))
            continue;
        std::string kept;
        for_each_cookie(field.value, [&](std::string_view name, std::string_view, std::string_view pair) {
            if (name == bypass_name) return false;
            if (!kept.empty()) kept += "; ";
            kept += pair;
            return false;
        });
        field.value = std::move(kept);
        emptied = emptied || field.value.empty();
    }
    if (!emptied) return;
    // A Cookie field left with no pair goes; the others stay where they were.
    http::headers rest;
    rest.reserve(request.headers.size());
    for (auto& field : request.headers)
        if (!utility::text::iequals(field.name, "Cookie") || !field.value.empty()) rest.add(field.name, field.value);
    request.headers = std::move(rest);
}

std::string referer_host(const br::request& request) {
    const auto* referer = request.headers.find("Referer");
    if (!referer || referer->empty()) return {};
    const std::string absolute = http::is_absolute_url(*referer) ? *referer : "http://" + *referer;
    // The strict authority reader answers the usual referer at a fraction of the full parse's cost, with
    // the same canonical host; anything it refuses gets the full parse.
    if (http::url_authority a; http::parse_url_authority(absolute, a)) return a.host;
    http::uri u;
    if (!http::uri_factory::parse(absolute, u) || u.host.empty()) return {};
    std::string host;
    if (http::canonical_host(u.host, host)) return host;
    // No site has a longer name; it would only make the suffix walks long.
    if (u.host.size() > 253) return {};
    utility::text::ascii_lower_in_place(u.host);
    return u.host;
}

std::shared_ptr<const compiled_policy> compiled_policy_factory::construct(const cfg::policy& record) {
    if (record.name.empty()) throw std::runtime_error("policy_factory::construct - policy name is empty");
    auto c = std::make_shared<compiled_policy>();
    c->record = record;
    c->detectors.exclusions = wl::detector_factory::construct(c->record.exclusions);
    c->detectors.bypass = gl::detector_factory::construct(c->record.bypass);
    // Each filter is built once and shared by both holders that use it.
    const auto built = build_filters(c->record);
    c->requests = cscanner_factory::construct(built);
    c->responses = oscanner_factory::construct(c->record, built);
    return c;
}

std::shared_ptr<processor> policy_factory::construct(const cfg::policy& record, std::string reason) {
    return construct(compiled_policy_factory::construct(record), std::move(reason));
}

std::shared_ptr<processor> policy_factory::construct(std::shared_ptr<const compiled_policy> compiled,
                                                     std::string reason, std::uint64_t generation) {
    if (!compiled) throw std::runtime_error("policy_factory::construct - policy is null");
    if (compiled->record.name.empty()) throw std::runtime_error("policy_factory::construct - policy name is empty");
    return std::make_shared<processor>(std::move(compiled), std::move(reason), generation);
}

processor::processor(std::shared_ptr<const compiled_policy> compiled, std::string reason, std::uint64_t generation)
    : compiled_(std::move(compiled)), reason_(std::move(reason)), generation_(generation) {}

std::string processor::get_name() const { return compiled_->record.name; }
bool processor::skip_limits() const { return compiled_->record.skip_limits; }
bool processor::skip_auth() const { return compiled_->record.skip_auth; }
bool processor::skip_decrypt() const { return compiled_->record.skip_decrypt; }

bool processor::skip_auth_for(const network::flow_meta& meta, const std::shared_ptr<br::request>& request) {
    if (compiled_->record.skip_auth) return true;
    if (!request) return false;
    // Without the bypass detector: a bypass never waives authentication.
    detect_request(nullptr, meta, request);
    return (request->excludes & exclude_auth) != 0;
}

void processor::detect_request(const std::shared_ptr<gray::engine>& gray, const network::flow_meta& meta,
                                const std::shared_ptr<br::request>& ptr) const {
    auto& request = *ptr;
    const auto held = http::request_view(request);
    const auto& view = *held;
    const auto& host = view.host;
    const auto referer = referer_host(request);
    const wl::request_facts facts{host, referer, view.url, request.app, request.categories};
    auto mask = compiled_->detectors.exclusions->check_request(facts);
    if (!view.inner_host.empty() && mask != 0) {
        // Inside a tunnel whose inner Host names another host, what is lifted must be lifted for both.
        const wl::request_facts inner{view.inner_host, referer, view.inner_url, request.app, request.categories};
        mask &= compiled_->detectors.exclusions->check_request(inner);
    }
    bool grant = false;
    if (mask != exclude_all && gray) {
        const auto client = meta.user_name + meta.user_ip;
        const auto token = bypass_token_from_request(request);
        // The token is the proxy's business: its cookie does not go on to the origin.
        if (!token.empty()) remove_bypass_cookie(request);
        const auto bits = compiled_->detectors.bypass->check(gray, {host, referer, client, token});
        grant = (bits & exclude_filter) && !(mask & exclude_filter);
        mask |= bits;
    }
    request.excludes = mask;
    request.bypass_grant = grant;
}

// After a bypass grant the later phases look at the exclusion lists as if the grant had not set the
// filter bit: only a list that sets it itself stops them. The mask keeps the bit for the log.
void processor::detect_endpoints(br::request& request, const std::vector<std::string>& addresses) const {
    if (addresses.empty()) return;
    const bool grant = request.bypass_grant && (request.excludes & exclude_filter);
    const auto start = grant ? request.excludes & ~exclude_filter : request.excludes;
    const auto mask = compiled_->detectors.exclusions->check_endpoints({start, &addresses});
    request.bypass_grant = grant && !(mask & exclude_filter);
    request.excludes = request.bypass_grant ? mask | exclude_filter : mask;
}

bool processor::detect_response(const br::request& request, br::response& response) const {
    const bool grant = request.bypass_grant && (request.excludes & exclude_filter);
    const auto start = grant ? request.excludes & ~exclude_filter : request.excludes;
    const http::media_type media_type(response.headers);
    const auto mask = compiled_->detectors.exclusions->check_response({start, request.app, media_type.text()});
    response.excludes = grant ? mask | exclude_filter : mask;
    return (mask & exclude_filter) != 0;
}

void adjust_blocked_as_image(const cfg::policy& p, br::verdict& verdict, const br::request& request) {
    if (!verdict.is_blocked()) throw std::runtime_error("adjust_blocked_as_image called for *not blocked* verdict");
    if ((verdict.filter != flt::filter_ads && verdict.filter != flt::filter_prv) || !p.scanning.replace_with_image)
        return;
    // Inside a tunnel the host is the CONNECT host.
    const std::string tunnel = request.tunnel_host;
    const std::string_view host = tunnel.empty() ? header_value(request, "Host") : std::string_view(tunnel);
    if (guess_image_request(request.url, host, header_value(request, "Accept"), header_value(request, "User-Agent"),
                            p.scanning.apply_replace_heuristics))
        verdict.as_image = true;
}

void processor::adjust_blocked_as_image(br::verdict& verdict, const br::request& request) const {
    br::adjust_blocked_as_image(compiled_->record, verdict, request);
}

policy_run processor::begin_request_headers(const std::shared_ptr<flt::engines>& engines,
                                            const network::flow_meta& meta,
                                            const std::shared_ptr<br::request>& request,
                                            const br::timings& timings) const {
    policy_run run(run_phase::request_headers, compiled_, request, timings);
    try {
        if (!request) return run;
        const auto& p = compiled_->record;
        request->policy = p.name;
        request->reason = reason_;
        detect_request(engines ? engines->gray : nullptr, meta, request);
        if (p.skip_filter) return run;
        // The origin is offered no coding the body filters could not undo.
        if (compiled_->responses->reads_bodies()) flt::narrow_accepted_codings(request->headers);
        run.chain_.emplace(compiled_->requests->begin_request(engines, make_scan_context(meta, *request, p.bypass),
                                                              request, timings));
    } catch (const http::protocol_error&) {
        // The session answers a Host or URL the parser refuses with the 400 page.
        throw;
    } catch (const std::exception& e) {
        run.chain_.reset();
        run.early_ = {};
        join_note(run.early_.debug, exception_text(e));
    }
    return run;
}

policy_run processor::begin_request_endpoints(const std::shared_ptr<flt::engines>& engines,
                                              const network::flow_meta& meta,
                                              const std::shared_ptr<br::request>& request,
                                              const std::vector<std::string>& addresses,
                                              const br::timings& timings) const {
    policy_run run(run_phase::endpoints, compiled_, request, timings);
    if (addresses.empty() || !request) return run;
    const auto& p = compiled_->record;
    detect_endpoints(*request, addresses);
    if (p.skip_filter) return run;
    run.chain_.emplace(compiled_->requests->begin_endpoints(engines, make_scan_context(meta, *request, p.bypass),
                                                            request, addresses, timings));
    return run;
}

policy_run processor::begin_response(const std::shared_ptr<flt::engines>& engines, const network::flow_meta& meta,
                                     const std::shared_ptr<br::request>& request,
                                     const std::shared_ptr<br::response>& response, bool complete,
                                     const br::timings& timings) const {
    policy_run run(run_phase::response, compiled_, request, timings);
    if (!request || !response) return run;
    try {
        const auto& p = compiled_->record;
        response->policy = p.name;
        response->reason = reason_;
        if (p.skip_filter) return run;
        if (detect_response(*request, *response)) return run;
        // The request's exclusions decide which filters act, not the response's.
        run.chain_.emplace(compiled_->responses->begin_response(
            engines, make_scan_context(meta, *request, p.bypass), request, response, complete, timings));
    } catch (const std::exception& e) {
        run.chain_.reset();
        run.early_ = {};
        const char* what = e.what();
        join_note(run.early_.debug, what ? what : "");
    }
    return run;
}

policy_run policy_run::settled(br::verdict verdict, const br::timings& timings) {
    policy_run run;
    run.early_ = std::move(verdict);
    run.timings_ = timings;
    return run;
}

policy_run policy::begin_request_headers(const std::shared_ptr<flt::engines>& engines, const network::flow_meta& meta,
                                         const std::shared_ptr<br::request>& request, const br::timings& timings) {
    br::timings t = timings;
    auto v = scan_request_headers(engines, meta, request, t);
    return policy_run::settled(std::move(v), t);
}

policy_run policy::begin_request_endpoints(const std::shared_ptr<flt::engines>& engines,
                                           const network::flow_meta& meta,
                                           const std::shared_ptr<br::request>& request,
                                           const std::vector<std::string>& addresses, const br::timings& timings) {
    br::timings t = timings;
    auto v = scan_request_endpoints(engines, meta, request, addresses, t);
    return policy_run::settled(std::move(v), t);
}

policy_run policy::begin_response(const std::shared_ptr<flt::engines>& engines, const network::flow_meta& meta,
                                  const std::shared_ptr<br::request>& request,
                                  const std::shared_ptr<br::response>& response, bool complete,
                                  const br::timings& timings) {
    br::timings t = timings;
    auto v = scan_response(engines, meta, request, response, complete ? 1 : 0, t);
    return policy_run::settled(std::move(v), t);
}

std::optional<paused_work> policy_run::advance() {
    if (!chain_) return std::nullopt;
    return chain_->advance();
}

void policy_run::resume(flt::verdict v) {
    if (!chain_) throw std::logic_error("br::policy_run::resume - no chain runs");
    chain_->resume(std::move(v));
}

void policy_run::resume(std::exception_ptr error) {
    if (!chain_) throw std::logic_error("br::policy_run::resume - no chain runs");
    chain_->resume(std::move(error));
}

void policy_run::resume_unavailable(std::string reason) {
    if (!chain_) throw std::logic_error("br::policy_run::resume - no chain runs");
    chain_->resume_unavailable(std::move(reason));
}

br::verdict policy_run::run_to_end() {
    run_paused_work(*this);
    return finish();
}

br::verdict policy_run::finish() {
    if (!chain_) return std::move(early_);
    auto v = chain_->take_result();
    const auto& p = compiled_->record;
    br::verdict verdict;
    switch (phase_) {
        case run_phase::request_headers:
            try {
                std::string notes = std::move(v.debug);
                if (v.action == flt::action::block) {
                    verdict = to_verdict(std::move(v));
                    verdict.debug = std::move(notes);
                    adjust_blocked_as_image(p, verdict, *request_);
                    verdict.bypass = bypass_mode(p.bypass, verdict.filter);
                } else {
                    // A modify verdict leaves no trace but its notes.
                    verdict.debug = std::move(notes);
                }
            } catch (const std::exception& e) {
                verdict.blocked = 0;
                join_note(verdict.debug, exception_text(e));
            }
            break;
        case run_phase::endpoints: {
            std::string notes = std::move(v.debug);
            if (v.action == flt::action::block) {
                verdict = to_verdict(std::move(v));
                adjust_blocked_as_image(p, verdict, *request_);
                verdict.bypass = bypass_mode(p.bypass, verdict.filter);
            }
            verdict.debug = std::move(notes);
            break;
        }
        case run_phase::response:
            try {
                std::string notes = std::move(v.debug);
                if (v.action == flt::action::block) {
                    verdict = to_verdict(std::move(v));
                    verdict.bypass = bypass_mode(p.bypass, verdict.filter);
                }
                verdict.debug = std::move(notes);
            } catch (const std::exception& e) {
                const char* what = e.what();
                join_note(verdict.debug, what ? what : "");
            }
            break;
    }
    return verdict;
}

br::verdict processor::scan_request_headers(const std::shared_ptr<flt::engines>& engines,
                                            const network::flow_meta& meta,
                                            const std::shared_ptr<br::request>& request, br::timings& timings) {
    return run_in_place(begin_request_headers(engines, meta, request, timings), timings);
}

br::verdict processor::scan_request_endpoints(const std::shared_ptr<flt::engines>& engines,
                                              const network::flow_meta& meta,
                                              const std::shared_ptr<br::request>& request,
                                              const std::vector<std::string>& addresses, br::timings& timings) {
    if (addresses.empty() || !request) return {};
    return run_in_place(begin_request_endpoints(engines, meta, request, addresses, timings), timings);
}

std::uint64_t processor::wanted_body_size(const std::shared_ptr<br::request>& request,
                                          const std::shared_ptr<br::response>& response) {
    if (!request || !response) return 0;
    try {
        if (compiled_->record.skip_filter) return 0;
        if (detect_response(*request, *response)) return 0;
        return compiled_->responses->wanted_body_size(request, response);
    } catch (const std::exception&) {
        return 0;
    }
}

br::verdict processor::scan_response(const std::shared_ptr<flt::engines>& engines, const network::flow_meta& meta,
                                     const std::shared_ptr<br::request>& request,
                                     const std::shared_ptr<br::response>& response, std::int32_t complete,
                                     br::timings& timings) {
    if (!request || !response) return {};
    return run_in_place(begin_response(engines, meta, request, response, complete != 0, timings), timings);
}

}  // namespace br
