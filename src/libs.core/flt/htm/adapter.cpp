#include "libs.core/flt/htm/adapter.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <iterator>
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

// Units a browser shows as nothing: the soft hyphen, the zero-width space and joiners, the word
// joiner. Dropped from the page text, so they cannot split a word the checks look for.
constexpr bool is_invisible(char16_t c) {
    return c == 0x00AD || (c >= 0x200B && c <= 0x200D) || c == 0x2060;
}

// The elements after whose start and end a browser begins a new line or box, sorted: the block-level
// and flow elements, the document's own (html, head, body, title), line breaks, table parts, list
// items and form lists.
constexpr std::u16string_view breaking_elements[] = {
    u"address", u"article", u"aside", u"blockquote", u"body", u"br", u"caption", u"center", u"dd",
    u"details", u"dialog", u"dir", u"div", u"dl", u"dt", u"fieldset", u"figcaption", u"figure",
    u"footer", u"form", u"frameset", u"h1", u"h2", u"h3", u"h4", u"h5", u"h6", u"head", u"header",
    u"hgroup", u"hr", u"html", u"legend", u"li", u"listing", u"main", u"menu", u"nav", u"ol",
    u"optgroup", u"option", u"p", u"plaintext", u"pre", u"search", u"section", u"select", u"summary",
    u"table", u"tbody", u"td", u"template", u"textarea", u"tfoot", u"th", u"thead", u"title", u"tr",
    u"ul", u"xmp",
};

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

bool breaks_text(std::u16string_view name) {
    // Names past the longest listed one are never listed; most tags of a page are short.
    if (name.size() > 10) return false;
    return std::binary_search(std::begin(breaking_elements), std::end(breaking_elements), name);
}

std::u16string link_words(std::u16string_view href) { return squeeze(href, is_link_separator); }

std::string page_text_of(const std::string& charset, const std::shared_ptr<const std::string>& body) {
    if (!body || body->empty()) return {};
    flt::htm::rule rule;
    rule.phr.enable = true;
    // An empty bundle: the text is collected, nothing is hidden or inserted.
    auto page = std::make_shared<adapter>(std::make_shared<flt::engines>(), rule, std::string());
    page->expect_page(body->size());
    std::string encoding;
    std::shared_ptr<std::string> written;
    try {
        html::parser_factory::create(page)->parse("text/html", charset, body, encoding, written);
    } catch (const std::exception&) {
        // A page the parser gave up on is judged by what it read.
        page->end_of_page();
    }
    const auto* text = page->text().joined();
    return text ? *text : std::string();
}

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
        if (text_.active) {
            if (breaks_text(t.name)) text_.boundary();
            collect_tag_texts(t);
        }
        in_script_ = t.name == u"script"sv || t.name == u"noscript"sv;
        in_style_ = t.name == u"style"sv;
        // A script or style read as page text is a piece of its own; one skipped is not laid out at
        // all, so the text on both sides of it joins as the browser shows it.
        if (text_.active && collects_content()) text_.boundary();
        if (!should_hide(t)) return false;
        rewrite_hidden(t);
        return true;
    case html::token::end_tag:
        if (text_.active && (breaks_text(t.name) || collects_content())) text_.boundary();
        // Text after the element's end is page text again.
        if (t.name == u"script"sv || t.name == u"noscript"sv) in_script_ = false;
        if (t.name == u"style"sv) in_style_ = false;
        return false;
    case html::token::character: {
        if (!text_.active) return false;
        if ((in_script_ || in_style_) && !collects_content()) return false;
        // The text a browser shows: references decoded, as the tokenizer would.
        if (t.references && t.name.find(u'&') != std::u16string::npos)
            text_.add_inline(html::decode_references(t.name, html::reference_context::text));
        else
            text_.add_inline(t.name);
        return false;
    }
    default:
        return false;
    }
}

bool adapter::collects_content() const {
    if (in_script_) return options_.scan_javascript;
    return in_style_ && options_.scan_css;
}

void adapter::store(std::u16string piece) { text_.add(piece); }

void page_text::add(std::u16string_view piece) { append(piece, false); }

void page_text::append(std::u16string_view text, bool inline_text) {
    if (!inline_text && joinable_) {
        // Written as any piece, then moved aside until the inline run it interrupts has ended.
        const bool space = space_;
        const std::size_t pieces_before = ends.size();
        const std::size_t from = texts.size();
        joinable_ = false;
        append(text, false);
        if (ends.size() > pieces_before) {
            aside_.append(texts, from, ends.back() - from);
            aside_ends_.push_back(static_cast<std::uint32_t>(aside_.size()));
            texts.resize(from);
            ends.pop_back();
        }
        joinable_ = true;
        space_ = space;
        return;
    }
    // A run that continues the last piece is written over that piece's separator.
    const bool join = inline_text && joinable_;
    const std::size_t kept = texts.size();
    const std::size_t at = join ? ends.back() : kept;
    bool pending = join && space_;  // white space waits until text follows it
    bool wrote = false;
    // Most runs are ASCII: collapsed and lower-cased straight into the page text in one pass. The
    // collapsed run is never longer than the run and its leading space.
    texts.resize(std::max(kept, at + 1 + text.size()));
    char* const first = texts.data() + at;
    char* out = first;
    for (const char16_t c : text) {
        if (c >= 0x80) {
            out = nullptr;
            break;
        }
        if (is_space(c)) {
            pending = true;
            continue;
        }
        if (pending && (wrote || join)) *out++ = ' ';
        pending = false;
        wrote = true;
        *out++ = utility::text::ascii_lower(static_cast<char>(c));
    }
    if (out) {
        if (!wrote) {
            texts.resize(kept);  // nothing was written over the separator
            if (join) space_ = pending;
            return;
        }
        texts.resize(static_cast<std::size_t>(out - texts.data()));
    } else {
        // Collapsed into a buffer the page's text runs share, so a run costs no allocation of its own.
        scratch_.clear();
        scratch_.reserve(text.size() + 1);
        pending = join && space_;
        wrote = false;
        for (const char16_t c : text) {
            if (is_invisible(c)) continue;
            if (is_space(c)) {
                pending = true;
                continue;
            }
            if (pending && (wrote || join)) scratch_.push_back(u' ');
            pending = false;
            wrote = true;
            scratch_.push_back(c);
        }
        texts.resize(at);
        if (!wrote) {
            // Back to the separator the fast pass may have written over.
            if (join) {
                texts += debug ? "\r\n" : " ";
                space_ = pending;
            }
            return;
        }
        // Each run is encoded as it comes, so a pair of surrogates split by markup is encoded as two
        // lone halves; a browser keeps them in two text nodes as well.
        const std::size_t from = texts.size();
        if (i8n::utf16_to_utf8(scratch_.data(), scratch_.size(), encoded_)) texts += encoded_;
        // A lone surrogate: the codec writes what it writes for one in a joined text.
        else texts += *i8n::codec_factory::create("utf-8")->encode(scratch_.data(), scratch_.size());
        // Bytes of a multi-byte sequence are all past 0x7F: only ASCII letters change.
        for (std::size_t i = from; i < texts.size(); ++i) texts[i] = utility::text::ascii_lower(texts[i]);
    }
    if (join) ends.pop_back();
    close_piece();
    joinable_ = inline_text;
    space_ = pending;
}

void page_text::place_aside() {
    std::size_t begin = 0;
    for (const auto end : aside_ends_) {
        texts.append(aside_, begin, end - begin);
        close_piece();
        begin = end;
    }
    aside_.clear();
    aside_ends_.clear();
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
