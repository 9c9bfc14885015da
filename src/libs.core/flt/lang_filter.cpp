#include "libs.core/flt/lang_filter.hpp"

#include <utility>

#include "libs.core/adult/phrases.hpp"
#include "libs.core/flt/body_format.hpp"
#include "libs.core/flt/dyn_check.hpp"
#include "libs.core/flt/engines.hpp"
#include "libs.core/i8n/codec.hpp"
#include "libs.core/i8n/sniffer.hpp"
#include "include.core/records/http_headers.hpp"

namespace flt::lang {

namespace {

bool icontains(std::string_view text, std::string_view needle) {
    for (std::size_t i = 0; i + needle.size() <= text.size(); ++i)
        if (http::detail::iequals(text.substr(i, needle.size()), needle)) return true;
    return false;
}

// The converter of a charset label: the label itself when the converter library knows it, else the
// encoding the Encoding Standard names for it. Null when neither opens, or when the label stands for
// the "replacement" encoding, which would turn the whole text into one mark.
std::shared_ptr<i8n::icodec> open_codec(const std::string& label) {
    try {
        return i8n::codec_factory::create(label);
    } catch (const std::exception&) {
    }
    const auto name = sniffer::get_an_encoding(label);
    if (!name || *name == "replacement") return nullptr;
    try {
        return i8n::codec_factory::create(*name);
    } catch (const std::exception&) {
        return nullptr;
    }
}

}  // namespace

filter0::filter0(const rule& r) : response_filter<filter0>(r.phr.enable || r.dyn.enabled), rule_(r) {}

bool filter0::do_wants_body(std::shared_ptr<br::response> response) const {
    return is_scannable(rule_.scannable, read_body_format(response).media_type);
}

verdict filter0::do_check_response(std::shared_ptr<flt::engines> engines, const scan_context& context,
                                   std::shared_ptr<br::request>, std::shared_ptr<br::response> response) const {
    if (!context.allows(filter_lang)) return empty_verdict();
    const auto format = read_body_format(response);
    if (!is_scannable(rule_.scannable, format.media_type)) return empty_verdict();
    const bool trusted = is_trusted(rule_.trust, context.categories);
    const bool phrases_on = rule_.phr.enable && !trusted;
    const bool dynamic_on = dyn::applies(rule_.dyn, trusted, context.categories);
    if (!phrases_on && !dynamic_on) return empty_verdict();
    // Only read, never rewritten: a body held only in part, or damaged, is judged by what decodes.
    const auto body = htm::decode_body(rule_.max_size, response, htm::decode_mode::partial).bytes;
    if (!body || body->empty()) return empty_verdict();
    const std::string text = extract_text(format.charset, *body);
    if (text.empty()) return empty_verdict();
    if (phrases_on) {
        auto v = check_phrases(*engines, text);
        if (v.action == action::block) return v;
    }
    if (dynamic_on && engines->dynamic)
        return dyn::blocking_verdict(filter_lang, dyn::check(rule_.dyn, engines->dynamic, text),
                                     rule_.cats.blocked_categories);
    return empty_verdict();
}

verdict filter0::check_phrases(const flt::engines& engines, const std::string& text) const {
    if (!engines.weighted) return empty_verdict();
    auto found = engines.weighted->match(text);
    if (found.weight < rule_.phr.maximum_weight) return empty_verdict();
    return block_verdict(filter_lang,
                         "lang " + std::to_string(found.weight) + " > " + std::to_string(rule_.phr.maximum_weight),
                         std::move(found.matched));
}

std::shared_ptr<filter0> factory(const rule& r) { return std::make_shared<filter0>(r); }

bool is_scannable(const std::set<std::string>& scannable, std::string_view media_type) {
    for (const auto& entry : scannable)
        if (icontains(media_type, entry)) return true;
    return false;
}

std::string extract_text(const std::string& charset, std::string_view body) {
    std::string text;
    if (charset.empty() || icontains(charset, "utf-8")) {
        text.assign(body);
    } else if (const auto source = open_codec(charset)) {
        const auto wide = source->decode(body.data(), body.size());
        if (!wide) return {};
        if (!i8n::utf16_to_utf8(wide->data(), wide->size(), text)) {
            // A lone surrogate (UTF-16 input): the converter writes its replacement instead.
            const auto narrow = i8n::codec_factory::create("utf-8")->encode(wide->data(), wide->size());
            if (!narrow) return {};
            text = std::move(*narrow);
        }
    } else {
        // No converter serves the label: the bytes are still matched, as they are.
        text.assign(body);
    }
    for (char& c : text) c = http::detail::ascii_lower(c);
    return text;
}

}  // namespace flt::lang
