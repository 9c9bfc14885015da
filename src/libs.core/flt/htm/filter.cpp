#include "libs.core/flt/htm/filter.hpp"

#include <exception>
#include <string_view>
#include <utility>

#include "libs.core/flt/body_format.hpp"
#include "libs.core/flt/dyn_check.hpp"
#include "libs.core/flt/htm/adapter.hpp"
#include "libs.core/html/parser.hpp"
#include "libs.core/protocol/target.hpp"

namespace flt::htm {

namespace {

bool contains_text_html(std::string_view media_type) {
    // read_body_format lower-cases the media type already.
    return media_type.find("text/html") != std::string_view::npos;
}

bool rule_active(const rule& r) {
    return !r.ads.empty() || !r.privacy.empty() || r.adapt.adapt_css || r.adapt.adapt_js || r.phr.enable ||
           r.dyn.enabled;
}

void add_note(std::string& notes, std::string_view note) {
    if (!notes.empty()) notes += "; ";
    notes += note;
}

}  // namespace

filter0::filter0(const rule& r) : response_filter<filter0>(rule_active(r)), rule_(r) {}

bool filter0::do_wants_body(const std::shared_ptr<br::response>& response) const {
    return may_want_body(read_body_format(response), contains_text_html);
}

verdict filter0::do_check_response(const std::shared_ptr<flt::engines>& engines, const scan_context& context,
                                   const std::shared_ptr<br::request>& request, const std::shared_ptr<br::response>& response) const {
    if (!context.allows(filter_htm)) return empty_verdict();
    const auto format = read_body_format(response);
    if (!contains_text_html(format.media_type)) return empty_verdict();

    const bool trusted = flt::is_trusted(rule_.trust, context.categories);
    unsigned checks = 0;
    if (rule_.phr.enable && !trusted) checks |= check_phrases;
    if (flt::dyn::applies(rule_.dyn, trusted, context.categories)) checks |= check_dynamic;
    const bool adapts = !rule_.ads.empty() || !rule_.privacy.empty() || rule_.adapt.adapt_css || rule_.adapt.adapt_js;
    if (!adapts && checks == 0) return empty_verdict();

    // A coding the filter cannot undo would hide the page from it, not from the browser.
    if (!format.codings.scannable()) return unscannable_verdict(filter_htm, format.codings);

    // A body that does not decode whole is still classified on the prefix that does. A part of a
    // resource is never written back: the browser would put a page together from pieces of two
    // different bodies.
    std::string notes;
    bool rewritable = !partial_answer(*response);
    decoded_body decoded;
    try {
        decoded = decode_body(rule_.max_size, response->body, format.codings, decode_mode::whole);
    } catch (const std::exception& e) {
        add_note(notes, e.what());
        decoded = decode_body(rule_.max_size, response->body, format.codings, decode_mode::partial);
        rewritable = false;
    }
    if (decoded.report.cut || decoded.report.input_left) rewritable = false;
    if (!decoded.bytes || decoded.bytes->empty()) {
        verdict v;
        v.debug = std::move(notes);
        return v;
    }

    auto page = std::make_shared<adapter>(engines, rule_, http::get_host(*request));
    page->expect_page(decoded.bytes->size());
    std::string encoding;
    std::shared_ptr<std::string> written;
    bool changed = false;
    try {
        changed = html::parser_factory::create(page)->parse(format.media_type, format.charset, decoded.bytes,
                                                            encoding, written);
    } catch (const std::exception& e) {
        // What the walk collected before it stopped is classified; the page is never written back.
        add_note(notes, e.what());
        page->end_of_page();
        changed = false;
    }

    verdict v = page->text().classify(checks);
    if (v.action == action::block) return v;
    if (changed && rewritable && written) {
        adopt_rewritten_page(*response, encoding, std::move(written));
        v.action = action::modify;
        v.filter = filter_htm;
        v.param1 = "htm_adapted";
        v.param2 = "none";
    }
    v.debug = std::move(notes);
    return v;
}

std::shared_ptr<filter0> factory(const rule& r) { return std::make_shared<filter0>(r); }

void adopt_rewritten_page(br::response& response, const std::string& encoding, std::shared_ptr<std::string> body) {
    auto& headers = response.headers;
    // One type only: a second line could make the browser read the page as something else.
    headers.remove("Content-Type");
    headers.set("Content-Type", "text/html; charset=" + encoding);
    headers.remove("Content-Encoding");
    if (headers.find("Content-Length")) headers.set("Content-Length", std::to_string(body->size()));
    for (const char* stale : {"ETag", "Content-MD5", "Digest", "Repr-Digest"}) headers.remove(stale);
    response.body = std::move(body);
}

}  // namespace flt::htm
