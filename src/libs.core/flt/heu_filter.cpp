#include "libs.core/flt/heu_filter.hpp"

#include <algorithm>

#include "include.core/utility/text/text.hpp"
#include "libs.core/adult/phrases.hpp"
#include "libs.core/flt/dyn_check.hpp"
#include "libs.core/flt/engines.hpp"
#include "libs.core/flt/request_host.hpp"
#include "libs.core/protocol/target.hpp"

namespace flt::heu {

namespace {

constexpr std::string_view query_separators = "?=&;/*-_+)({}'\":><@!#$^";

}  // namespace

filter0::filter0(const rule& r) : request_filter<filter0>(r.enable_heuristics || r.dyn.enabled), rule_(r) {}

verdict filter0::do_check_request(const std::shared_ptr<flt::engines>& engines, const scan_context& context,
                                  const std::shared_ptr<br::request>& request) const {
    if (!context.allows(filter_heu)) return empty_verdict();
    const bool trusted = is_trusted(rule_.trust, context.categories);
    const bool phrases_on = rule_.enable_heuristics && !trusted;
    const bool dynamic_on = dyn::applies(rule_.dyn, trusted, context.categories);
    if (!phrases_on && !dynamic_on) return empty_verdict();
    // The URL as servers that decode before routing read it is judged too, in a text of its own (the
    // words of both forms together would weigh twice): either blocks.
    const auto held = http::request_view(*request);
    const bool decoded = !held->match_url.empty() || !held->inner_match_url.empty();
    for (const bool form : {false, true}) {
        if (form && !decoded) break;
        const std::string text = build_text(request, form);
        if (phrases_on) {
            auto v = check_phrases(*engines, text);
            if (v.action == action::block) return v;
        }
        if (dynamic_on) {
            auto v = check_dynamic(*engines, text);
            if (v.action == action::block) return v;
        }
    }
    return empty_verdict();
}

verdict filter0::check_phrases(const flt::engines& engines, const std::string& text) const {
    if (!engines.heuristics) return empty_verdict();
    auto found = engines.heuristics->match(text);
    if (found.weight < rule_.maximum_weight) return empty_verdict();
    return block_verdict(filter_heu, std::move(found.matched),
                         std::to_string(found.weight) + " more than " + std::to_string(rule_.maximum_weight));
}

verdict filter0::check_dynamic(const flt::engines& engines, const std::string& text) const {
    if (!engines.dynamic) return empty_verdict();
    return dyn::blocking_verdict(filter_heu, dyn::check(rule_.dyn, engines.dynamic, text), rule_.cats.blocked_categories);
}

std::shared_ptr<filter0> factory(const rule& r) { return std::make_shared<filter0>(r); }

std::string build_text(const std::shared_ptr<br::request>& request, bool decoded) {
    std::string text;
    if (!request) return text;
    text.reserve(512);
    const auto held = http::request_view(*request);
    const auto& view = *held;
    const auto& url = decoded && !view.match_url.empty() ? view.match_url : view.url;
    const auto& inner_url = decoded && !view.inner_match_url.empty() ? view.inner_match_url : view.inner_url;
    text += view.host;
    text += ' ';
    if (!url.empty()) {
        text += url_words(url);
        text += ' ';
    }
    if (!inner_url.empty()) {
        text += url_words(inner_url);
        text += ' ';
    }
    if (const auto* referer = request->headers.find("Referer"); referer && !referer->empty()) {
        text += url_words(*referer);
        text += ' ';
    }
    // The words were lower-cased at load: "/h/POKERWIN" is the same word as "/h/pokerwin".
    utility::text::ascii_lower_in_place(text);
    return text;
}

std::string url_words(std::string_view url) {
    http::uri u;
    if (!http::uri_factory::parse(url, u)) return {};
    std::string out;
    out.reserve(3 + u.host.size() + u.path.size() + u.query.size());
    out += ' ';
    out += u.host;
    out += ' ';
    std::replace(u.path.begin(), u.path.end(), '/', ' ');
    out += u.path;
    if (!u.query.empty()) {
        for (auto& c : u.query)
            if (query_separators.find(c) != std::string_view::npos) c = ' ';
        out += ' ';
        out += u.query;
    }
    return out;
}

}  // namespace flt::heu
