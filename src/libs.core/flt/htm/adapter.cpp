#include "libs.core/flt/htm/adapter.hpp"

#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "include.core/utility/text/text.hpp"
#include "libs.core/ads/adapt.hpp"
#include "libs.core/ads/kernel.hpp"
#include "libs.core/flt/engines.hpp"
#include "libs.core/html/references.hpp"
#include "libs.core/i8n/codec.hpp"

namespace flt::htm {

// Tag and attribute names are compared with literals of known length, not ones measured per call.
using namespace std::string_view_literals;

namespace {

constexpr bool is_space(char16_t c) { return c == 9 || c == 10 || c == 12 || c == 13 || c == 32; }

constexpr bool is_link_separator(char16_t c) {
    switch (c) {
    case u'%': case u'&': case u',': case u'-': case u'.': case u'/':
    case u':': case u';': case u'=': case u'?': case u'_':
        return true;
    default:
        return is_space(c);
    }
}

// Runs of units that `separates` accepts become one space between other units and vanish at the ends.
template <typename Separator>
void squeeze_into(std::u16string_view text, Separator separates, std::u16string& out) {
    out.reserve(out.size() + text.size());
    bool pending = false;
    for (const char16_t c : text) {
        if (separates(c)) {
            pending = !out.empty();
            continue;
        }
        if (pending) out.push_back(u' ');
        pending = false;
        out.push_back(c);
    }
}

template <typename Separator>
std::u16string squeeze(std::u16string_view text, Separator separates) {
    std::u16string out;
    squeeze_into(text, separates, out);
    return out;
}

// Each unit reduced to its low byte, ASCII letters lower-cased.
std::string low_bytes(std::u16string_view text, bool lower) {
    std::string out;
    out.reserve(text.size());
    for (const char16_t c : text) {
        char b = static_cast<char>(c & 0xFF);
        if (lower) b = utility::text::ascii_lower(b);
        out.push_back(b);
    }
    return out;
}

// The white-space separated names of an id or class value, as bytes in lower case.
void split_names(std::u16string_view value, std::vector<std::string>& out) {
    std::size_t i = 0;
    while (i < value.size()) {
        while (i < value.size() && is_space(value[i])) ++i;
        const std::size_t start = i;
        while (i < value.size() && !is_space(value[i])) ++i;
        if (i > start) out.push_back(low_bytes(value.substr(start, i - start), true));
    }
}

// A list id or rule line for the trailer comment, which must not end early: no "--" and no ">".
std::u16string comment_safe(std::u16string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (const char16_t c : text) {
        if (c == u'>') {
            out += u"&gt;";
            continue;
        }
        if (c == u'-' && !out.empty() && out.back() == u'-') out.push_back(u' ');
        out.push_back(c);
    }
    return out;
}

void join_value(std::u16string& joined, const std::u16string& value) {
    if (!joined.empty()) joined.push_back(u' ');
    joined += value;
}

}  // namespace

std::u16string collapse(std::u16string_view text) { return squeeze(text, is_space); }

std::u16string link_words(std::u16string_view href) { return squeeze(href, is_link_separator); }

std::u16string decode_utf8(std::string_view bytes) {
    std::u16string out;
    if (bytes.empty() || i8n::utf8_to_utf16(bytes.data(), bytes.size(), out)) return out;
    // Bad sequences: the codec writes U+FFFD for each.
    return *i8n::codec_factory::create("utf-8")->decode(bytes.data(), bytes.size());
}

adapter::adapter(std::shared_ptr<flt::engines> engines, const flt::htm::rule& rule, std::string host)
    : options_(rule.options) {
    const bool present = engines != nullptr;
    text_.active = present && (rule.phr.enable || rule.dyn.enabled);
    text_.debug = rule.options.debug;
    text_.parse_links = rule.options.parse_links;
    text_.phr = rule.phr;
    text_.dyn = rule.dyn;
    text_.cats = rule.cats;
    text_.engines = engines;

    hider_.active = present && (!rule.ads.empty() || !rule.privacy.empty());
    hider_.ads = rule.ads;
    hider_.privacy = rule.privacy;
    hider_.options = rule.options;
    hider_.engines = engines;
    hider_.host = host;

    injector_.active = present && (rule.adapt.adapt_css || rule.adapt.adapt_js);
    injector_.adapt_css = rule.adapt.adapt_css;
    injector_.adapt_js = rule.adapt.adapt_js;
    injector_.engines = std::move(engines);
    injector_.host = std::move(host);
}

bool adapter::on_token(html::token& t) {
    switch (t.type) {
    case html::token::start_tag:
        if (text_.active) collect_tag_texts(t);
        in_script_ = t.name == u"script"sv || t.name == u"noscript"sv;
        in_style_ = t.name == u"style"sv;
        if (!should_hide(t)) return false;
        rewrite_hidden(t);
        return true;
    case html::token::end_tag:
        // Text after the element's end is page text again.
        if (t.name == u"script"sv || t.name == u"noscript"sv) in_script_ = false;
        if (t.name == u"style"sv) in_style_ = false;
        return false;
    case html::token::character: {
        if (!text_.active) return false;
        const bool skipped = in_script_ ? !options_.scan_javascript : (in_style_ && !options_.scan_css);
        if (skipped) return false;
        // The text a browser shows: references decoded, as the tokenizer would.
        if (t.references && t.name.find(u'&') != std::u16string::npos)
            text_.add_collapsed(html::decode_references(t.name, html::reference_context::text));
        else
            text_.add_collapsed(t.name);
        return false;
    }
    default:
        return false;
    }
}

void adapter::store(std::u16string piece) { text_.add(piece); }

void page_text::add(std::u16string_view piece) {
    if (piece.empty()) return;
    // Each piece is encoded as it comes: a separator stands between any two pieces, so no surrogate
    // pair spans two of them and the bytes are those of encoding the joined text at once.
    bool ascii = true;
    for (const char16_t c : piece) ascii = ascii && c < 0x80;
    if (ascii) {
        const std::size_t from = texts.size();
        texts.resize(from + piece.size());
        char* out = texts.data() + from;
        for (const char16_t c : piece) *out++ = utility::text::ascii_lower(static_cast<char>(c));
    } else {
        const std::size_t from = texts.size();
        if (i8n::utf16_to_utf8(piece.data(), piece.size(), encoded_)) texts += encoded_;
        // A lone surrogate: the codec writes what it writes for one in a joined text.
        else texts += *i8n::codec_factory::create("utf-8")->encode(piece.data(), piece.size());
        // Bytes of a multi-byte sequence are all past 0x7F: only ASCII letters change.
        for (std::size_t i = from; i < texts.size(); ++i)
            texts[i] = utility::text::ascii_lower(texts[i]);
    }
    close_piece();
}

void page_text::add_collapsed(std::u16string_view text) {
    // Most runs are ASCII: collapsed and lower-cased straight into the page text in one pass. The
    // collapsed run is never longer than the run.
    const std::size_t from = texts.size();
    texts.resize(from + text.size());
    char* const first = texts.data() + from;
    char* out = first;
    bool pending = false;
    for (const char16_t c : text) {
        if (c >= 0x80) {
            out = nullptr;
            break;
        }
        if (is_space(c)) {
            pending = out != first;
            continue;
        }
        if (pending) *out++ = ' ';
        pending = false;
        *out++ = utility::text::ascii_lower(static_cast<char>(c));
    }
    if (out) {
        texts.resize(static_cast<std::size_t>(out - texts.data()));
        if (out != first) close_piece();
        return;
    }
    texts.resize(from);
    // Collapsed into a buffer the page's text runs share, so a run costs no allocation of its own.
    scratch_.clear();
    squeeze_into(text, is_space, scratch_);
    add(scratch_);
}

void page_text::close_piece() {
    if (texts.size() > UINT32_MAX - 2) throw std::length_error("flt::htm::page_text - the page's text is too long");
    ends.push_back(static_cast<std::uint32_t>(texts.size()));
    texts += debug ? "\r\n" : " ";
}

void adapter::collect_tag_texts(const html::token& t) {
    // Attribute values hold their references as written; their text is what they stand for.
    auto decoded = [](const std::u16string& value) {
        return html::decode_references(value, html::reference_context::attribute);
    };
    auto collapse = [&decoded](const std::u16string& value) { return flt::htm::collapse(decoded(value)); };
    auto link_words = [&decoded](const std::u16string& value) { return flt::htm::link_words(decoded(value)); };
    if (t.name == u"meta"sv) {
        // A "content" counts only after the "name" that says what it is.
        bool description = false, keywords = false;
        std::u16string description_text, keywords_text;
        for (const auto& [name, value] : t.attributes) {
            if (name == u"name"sv) {
                description = description || value == u"description"sv;
                keywords = keywords || value == u"keywords"sv;
            } else if (name == u"content"sv) {
                if (description) description_text = collapse(value);
                if (keywords) keywords_text = collapse(value);
            }
        }
        store(std::move(keywords_text));
        store(std::move(description_text));
        return;
    }
    if (t.name == u"input"sv) {
        bool hidden = false;
        std::u16string value_text;
        for (const auto& [name, value] : t.attributes) {
            if (name == u"value"sv) value_text = collapse(value);
            else if (name == u"type"sv && collapse(value) == u"hidden"sv) hidden = true;
        }
        if (!hidden) store(std::move(value_text));
        return;
    }
    // The common tags: each value collapsed straight into the page text, decoded first only when it
    // holds a reference, so an attribute costs no string of its own.
    for (const auto& [name, value] : t.attributes) {
        if (name == u"title"sv || name == u"alt"sv || name == u"value"sv || name == u"data-context-item-title"sv) {
            if (value.find(u'&') == std::u16string::npos)
                text_.add_collapsed(value);
            else
                text_.add_collapsed(decoded(value));
        } else if (name == u"href"sv && text_.parse_links) {
            store(link_words(value));
        }
    }
}

bool adapter::should_hide(const html::token& t) {
    if (!hider_.active) return false;
    if (!hider_.options.mangle_all && t.name != u"div"sv && t.name != u"span"sv) return false;
    // One element for the page's tags, so its lists keep their room from tag to tag.
    auto& e = element_;
    e.ids.clear();
    e.classes.clear();
    for (const auto& [name, value] : t.attributes) {
        if (name == u"id"sv) split_names(value, e.ids);
        else if (name == u"class"sv) split_names(value, e.classes);
    }
    if (e.ids.empty() && e.classes.empty()) return false;
    e.tag = low_bytes(t.name, false);

    const auto& engines = *hider_.engines;
    ads::hide::answer a;
    if (!hider_.ads.empty() && engines.adblock_hide) engines.adblock_hide->check(a, hider_.host, e, hider_.ads);
    if (a.list.empty() && !hider_.privacy.empty() && engines.privacy_hide) {
        a = {};
        engines.privacy_hide->check(a, hider_.host, e, hider_.privacy);
    }
    if (a.list.empty()) return false;
    hider_.matches.push_back(std::move(a));
    return true;
}

void adapter::rewrite_hidden(html::token& t) const {
    const bool mangle_id = hider_.options.mangle_id;
    const bool mangle_class = hider_.options.mangle_class;
    std::u16string ids, classes;
    std::vector<html::token::attribute> kept;
    kept.reserve(t.attributes.size() + 3);
    for (auto& attribute : t.attributes) {
        if (attribute.first == u"id"sv) join_value(ids, attribute.second);
        if (attribute.first == u"class"sv) join_value(classes, attribute.second);
        if (attribute.first == u"style"sv) continue;
        if (mangle_id && attribute.first == u"id"sv) continue;
        if (mangle_class && attribute.first == u"class"sv) continue;
        kept.push_back(std::move(attribute));
    }
    kept.emplace_back(u"style", u"display:none;");
    if (mangle_id && !ids.empty()) kept.emplace_back(u"id", u"hvmangled");
    if (mangle_class && !classes.empty()) kept.emplace_back(u"class", u"hvmangled");
    t.attributes = std::move(kept);
}

std::u16string adapter::head_insert() {
    // Only the page's first head end tag gets the insertion.
    if (injector_.asked) return {};
    injector_.asked = true;
    if (!injector_.active || !injector_.engines->adapt) return {};
    std::int32_t flags = 1;
    if (injector_.adapt_css) flags |= ads::adapt::want_style;
    if (injector_.adapt_js) flags |= ads::adapt::want_script;
    ads::adapt::answer a;
    injector_.engines->adapt->adapt(a, injector_.host, flags);
    if (a.names.empty()) return {};
    return decode_utf8(a.text);
}

std::u16string adapter::trailer() {
    if (hider_.matches.empty()) return {};
    std::u16string out = u"\r\n<!--\r\n\r\nThis HTML was scanned by HTML filtering module, matched filters:\r\n\r\n";
    for (const auto& m : hider_.matches) {
        if (m.list.empty()) continue;
        out += u'\t';
        out += comment_safe(decode_utf8(m.list));
        out += u':';
        out += comment_safe(decode_utf8(m.detail));
        out += u"\r\n";
    }
    out += u"\r\n-->\r\n";
    return out;
}

}  // namespace flt::htm
