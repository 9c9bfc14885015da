#include "libs.core/flt/lang_filter.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

#include <unicode/ucnv.h>
#include <unicode/utf16.h>

#include "include.core/utility/text/text.hpp"
#include "libs.core/adult/phrases.hpp"
#include "libs.core/flt/body_format.hpp"
#include "libs.core/flt/dyn_check.hpp"
#include "libs.core/flt/engines.hpp"
#include "libs.core/html/references.hpp"
#include "libs.core/i8n/codec.hpp"
#include "libs.core/i8n/sniffer.hpp"
#include "include.core/records/http_headers.hpp"

namespace flt::lang {

namespace {

using utility::text::icontains;

// The converter name of a charset label: the label itself when the converter library opens it, else
// the encoding the Encoding Standard names for it. Empty when neither opens, or when the label stands
// for the "replacement" encoding, which would turn the whole text into one mark.
std::string converter_name(const std::string& label) {
    auto opens = [](const std::string& name) {
        UErrorCode status = U_ZERO_ERROR;
        UConverter* c = ucnv_open(name.c_str(), &status);
        if (c) ucnv_close(c);
        return U_SUCCESS(status) && c != nullptr;
    };
    if (opens(label)) return label;
    const auto name = sniffer::get_an_encoding(label);
    if (!name || *name == "replacement" || !opens(*name)) return {};
    return *name;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += utility::text::ascii_lower(static_cast<char>(c));
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// A charset of one byte per character without shifting states (the ISO-8859 and Windows code pages,
// KOI8, ...) converts by a table of each byte's lower-cased UTF-8 form, built through the converter
// itself: the same text as the UTF-16 round trip without its two large buffers. False for any other
// charset.
bool convert_single_byte(const std::string& name, std::string_view body, std::string& text) {
    UErrorCode status = U_ZERO_ERROR;
    UConverter* c = ucnv_open(name.c_str(), &status);
    if (U_FAILURE(status) || c == nullptr) return false;
    struct closer {
        UConverter* c;
        ~closer() { ucnv_close(c); }
    } guard{c};
    const auto type = ucnv_getType(c);
    if (type != UCNV_SBCS && type != UCNV_LATIN_1 && type != UCNV_US_ASCII) return false;
    std::array<std::string, 256> table;
    for (unsigned b = 0; b < 256; ++b) {
        const char byte = static_cast<char>(b);
        UChar units[4];
        status = U_ZERO_ERROR;
        const std::int32_t n = ucnv_toUChars(c, units, 4, &byte, 1, &status);
        if (U_FAILURE(status)) return false;
        for (std::int32_t i = 0; i < n; ++i) {
            char32_t cp = units[i];
            if (U16_IS_LEAD(units[i]) && i + 1 < n && U16_IS_TRAIL(units[i + 1])) {
                cp = U16_GET_SUPPLEMENTARY(units[i], units[i + 1]);
                ++i;
            }
            append_utf8(table[b], cp);
        }
    }
    std::array<std::array<char, 8>, 256> form{};
    std::array<std::uint8_t, 256> length{};
    for (unsigned b = 0; b < 256; ++b) {
        if (table[b].size() > form[b].size()) return false;
        std::copy(table[b].begin(), table[b].end(), form[b].begin());
        length[b] = static_cast<std::uint8_t>(table[b].size());
    }
    std::size_t size = 0;
    for (const unsigned char b : body) size += length[b];
    // Each form is stored whole (one fixed-size store, the length then decides), so the last one needs
    // room behind the text.
    text.resize(size + form[0].size());
    char* out = text.data();
    for (const unsigned char b : body) {
        std::memcpy(out, form[b].data(), form[b].size());
        out += length[b];
    }
    text.resize(size);
    return true;
}

void fold_ascii(std::string& text) {
    for (char& c : text) c = utility::text::ascii_lower(c);
}

// The converter the body's text comes through; empty when the body is read as its bytes: without a
// charset, for one naming utf-8, and for a label no converter serves (the bytes are still matched).
std::string source_converter(const std::string& charset) {
    if (charset.empty() || icontains(charset, "utf-8")) return {};
    return converter_name(charset);
}

// The body converted from the converter `name` to UTF-8, ASCII-folded. Conversion errors pass on.
std::string converted_text(const std::string& name, std::string_view body) {
    std::string text;
    if (convert_single_byte(name, body, text)) return text;
    const auto wide = i8n::codec_factory::create(name)->decode(body.data(), body.size());
    if (!wide) return {};
    if (!i8n::utf16_to_utf8(wide->data(), wide->size(), text)) {
        // A lone surrogate (UTF-16 input): the converter writes its replacement instead.
        const auto narrow = i8n::codec_factory::create("utf-8")->encode(wide->data(), wide->size());
        if (!narrow) return {};
        text = std::move(*narrow);
    }
    fold_ascii(text);
    return text;
}

bool html_type(std::string_view media_type) {
    return media_type.find("html") != std::string_view::npos;
}

// The text of an HTML page with its character references decoded, as a browser shows them; the
// text is UTF-8 already, and what the references stand for is folded like the rest.
void decode_references(std::string& text) {
    if (text.find('&') == std::string::npos) return;
    std::u16string wide;
    if (!i8n::utf8_to_utf16(text.data(), text.size(), wide)) return;  // only what converted cleanly
    const auto decoded = html::decode_references(wide, html::reference_context::text);
    std::string out;
    if (!i8n::utf16_to_utf8(decoded.data(), decoded.size(), out)) return;
    fold_ascii(out);
    text = std::move(out);
}

// The text without the marks a browser shows as nothing (the soft hyphen U+00AD, the zero-width space
// and joiners U+200B to U+200D, the word joiner U+2060), so that none splits a phrase; UTF-8 text.
void drop_invisible(std::string& text) {
    std::size_t at = text.find_first_of("\xC2\xE2");
    if (at == std::string::npos) return;
    std::size_t out = at;
    while (at < text.size()) {
        const auto b = static_cast<unsigned char>(text[at]);
        const auto next = [&](std::size_t k) { return at + k < text.size() ? static_cast<unsigned char>(text[at + k]) : 0u; };
        if (b == 0xC2 && next(1) == 0xAD) {
            at += 2;
            continue;
        }
        if (b == 0xE2 && ((next(1) == 0x80 && next(2) >= 0x8B && next(2) <= 0x8D) || (next(1) == 0x81 && next(2) == 0xA0))) {
            at += 3;
            continue;
        }
        text[out++] = text[at++];
    }
    text.resize(out);
}

}  // namespace

filter0::filter0(const rule& r, page_reader pages)
    : response_filter<filter0>(r.phr.enable || r.dyn.enabled), rule_(r), pages_(pages) {}

bool filter0::do_wants_body(const std::shared_ptr<br::response>& response) const {
    return may_want_body(read_body_format(response),
                         [this](std::string_view type) { return is_scannable(rule_.scannable, type); });
}

verdict filter0::do_check_response(const std::shared_ptr<flt::engines>& engines, const scan_context& context,
                                   const std::shared_ptr<br::request>&, const std::shared_ptr<br::response>& response) const {
    if (!context.allows(filter_lang)) return empty_verdict();
    const auto format = read_body_format(response);
    if (!is_scannable(rule_.scannable, format.media_type)) return empty_verdict();
    const bool trusted = is_trusted(rule_.trust, context.categories);
    const bool phrases_on = rule_.phr.enable && !trusted;
    const bool dynamic_on = dyn::applies(rule_.dyn, trusted, context.categories);
    if (!phrases_on && !dynamic_on) return empty_verdict();
    // A coding the filter cannot undo would hide the text from it, not from the browser.
    if (!format.codings.scannable()) return unscannable_verdict(filter_lang, format.codings);
    // Only read, never rewritten: a body held only in part, or damaged, is judged by what decodes.
    const auto body =
        htm::decode_body(rule_.max_size, response->body, format.codings, htm::decode_mode::partial).bytes;
    if (!body || body->empty()) return empty_verdict();
    std::string text;
    if (html_type(format.media_type) && pages_) {
        // A page is judged by the text the page's own classification reads: markup between the letters
        // of a word does not split it, and the markup itself is no text.
        text = pages_(format.charset, body);
    } else {
        // A decoded body belongs to this check alone, so its text may be made in its place.
        text = body == response->body ? extract_text(format.charset, *body)
                                      : extract_text_in_place(format.charset, std::move(*body));
        if (html_type(format.media_type)) decode_references(text);
    }
    drop_invisible(text);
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

std::shared_ptr<filter0> factory(const rule& r, page_reader pages) { return std::make_shared<filter0>(r, pages); }

bool is_scannable(const std::set<std::string>& scannable, std::string_view media_type) {
    for (const auto& entry : scannable)
        if (icontains(media_type, entry)) return true;
    return false;
}

std::string extract_text(const std::string& charset, std::string_view body) {
    const std::string name = source_converter(charset);
    if (!name.empty()) return converted_text(name, body);
    std::string text(body);
    fold_ascii(text);
    return text;
}

std::string extract_text_in_place(const std::string& charset, std::string body) {
    const std::string name = source_converter(charset);
    if (!name.empty()) return converted_text(name, body);
    fold_ascii(body);
    return body;
}

}  // namespace flt::lang
