#include "libs.core/html/parser.hpp"

#include <cwctype>
#include <stdexcept>
#include <string_view>

#include "include.core/utility/text/text.hpp"
#include "libs.core/i8n/sniffer.hpp"

namespace html {

// Tag and attribute names are compared with literals of known length, not ones measured per call.
using namespace std::string_view_literals;

namespace {

bool is_whitespace_run(const token& t) {
    if (t.type != token::character) return false;
    for (const char16_t c : t.name)
        if (!std::iswspace(static_cast<std::wint_t>(c))) return false;
    return true;
}

bool is_start(const token& t, std::u16string_view name) { return t.type == token::start_tag && t.name == name; }
bool is_end(const token& t, std::u16string_view name) { return t.type == token::end_tag && t.name == name; }

template <std::size_t N>
bool named(const token& t, const std::u16string_view (&names)[N]) {
    for (const auto n : names)
        if (t.name == n) return true;
    return false;
}

// Start tags the in head rules ignore, and those after head and in body hand to the in head rules.
constexpr std::u16string_view head_void[] = {u"base", u"basefont", u"bgsound", u"link", u"meta"};
constexpr std::u16string_view head_rules[] = {u"base",   u"basefont", u"bgsound", u"link",    u"meta",
                                              u"noframes", u"script", u"style",   u"template", u"title"};
constexpr std::u16string_view early_ends[] = {u"head", u"body", u"html", u"br"};
constexpr std::u16string_view late_ends[] = {u"body", u"html", u"br"};

bool contains_text_html(const std::string& type) {
    return utility::text::icontains(type, "text/html");
}

}  // namespace

parser::parser(std::shared_ptr<adapter> a) : adapter_(std::move(a)) {}

std::shared_ptr<iparser> parser_factory::create(std::shared_ptr<adapter> a) {
    if (!a) throw std::runtime_error("html::parser_factory::create - adapter must not be null");
    return std::make_shared<parser>(std::move(a));
}

bool parser::parse(const std::string& content_type, const std::string& charset,
                   const std::shared_ptr<const std::string>& body, std::string& encoding_name,
                   std::shared_ptr<std::string>& output_body) {
    if (!contains_text_html(content_type)) return false;
    if (!body || body->empty())
        throw std::runtime_error("html::inputfactory - cannot create input stream on empty contents");
    const html::encoding found = sniffer::sniff(charset, *body);
    auto in = std::make_shared<input>(found.name, found.bom_length, *body);
    auto out = output_factory(found.name, found.bom_length, output_body);
    // A page written back is about as long as it came; the headroom takes the hidden elements' marks
    // without moving the whole page to a buffer twice its size.
    out->bytes()->reserve(body->size() + body->size() / 8);
    tree_builder builder(in, out);
    const bool modified = builder.run(*adapter_);
    if (modified) encoding_name = found.name;
    return modified;
}

tree_builder::tree_builder(std::shared_ptr<input> in, std::shared_ptr<output> out)
    : tokenizer_(in), input_(std::move(in)), output_(std::move(out)) {}

void tree_builder::write_source(std::uint64_t start, std::uint64_t end) {
    // Untouched tokens follow each other in the source: their text is gathered into one piece, written
    // before anything else is and at least every `source_piece` units, which keeps each encoded piece
    // a small allocation.
    if (start != pending_end_) flush();
    if (pending_start_ == pending_end_) pending_start_ = start;
    pending_end_ = end;
    if (pending_end_ - pending_start_ >= source_piece) flush();
}

void tree_builder::flush() {
    if (pending_end_ > pending_start_)
        output_->write(std::u16string_view(*input_->text).substr(pending_start_, pending_end_ - pending_start_));
    pending_start_ = pending_end_;
}

void tree_builder::write(std::u16string_view text) {
    flush();
    if (!text.empty()) output_->write(text);
}

bool tree_builder::run(adapter& a) {
    bool page_modified = false;
    for (;;) {
        token& t = tokenizer_.read();
        if (t.type == token::eof) {
            a.end_of_page();
            write_source(t.start, t.end);  // the unfinished markup at the end of the page
            flush();
            if (page_modified) write(a.trailer());
            return page_modified;
        }
        t.modified = a.on_token(t);
        if (t.modified) page_modified = true;
        const bool head_was_open = !head_ended_;
        process(t);
        // The insertion goes where the head element ends: before its end tag, or before the token that
        // ends it without one.
        if (head_was_open && head_ended_) {
            const std::u16string insert = a.head_insert();
            if (!insert.empty()) {
                write(insert);
                page_modified = true;
            }
        }
        if (t.modified) {
            flush();  // what came before stays written should the token not serialise
            write(serialize_token(t));
        } else {
            write_source(t.start, t.end);
        }
    }
}

void tree_builder::raw_text(state s) {
    tokenizer_.set_state(s);
    original_mode_ = mode_;
    mode_ = insertion_mode::text;
}

// The in head rules for a start tag, as the in head, after head, in body and frameset modes use them;
// false when they do not name the token.
bool tree_builder::in_head_rules(const token& t) {
    if (t.type != token::start_tag) return false;
    if (named(t, head_void)) return true;
    if (t.name == u"template"sv) {
        // Its content belongs to no insertion mode of the page: nothing inside ends the head.
        template_mode_ = mode_;
        template_depth_ = 1;
    } else if (t.name == u"title"sv) {
        raw_text(state::rcdata);
    } else if (t.name == u"noscript"sv || t.name == u"noframes"sv || t.name == u"style"sv) {
        raw_text(state::rawtext);
    } else if (t.name == u"script"sv) {
        raw_text(state::script_data);
    } else {
        return false;
    }
    return true;
}

// The in body rules without a change of mode, as other modes use them: only the content-model switches.
bool tree_builder::in_body_rules(const token& t) {
    if (t.type != token::start_tag) return true;
    if (named(t, head_rules)) return in_head_rules(t);
    if (t.name == u"plaintext"sv) {
        tokenizer_.set_state(state::plaintext);
    } else if (t.name == u"textarea"sv) {
        raw_text(state::rcdata);
    } else if (t.name == u"xmp"sv || t.name == u"iframe"sv || t.name == u"noembed"sv || t.name == u"noscript"sv) {
        raw_text(state::rawtext);
    }
    return true;
}

// Template content: only nested templates and the content-model switches count; a head or body end
// tag in it is ignored, as the in template mode ignores it.
void tree_builder::in_template(const token& t) {
    if (is_start(t, u"template"sv)) {
        ++template_depth_;
    } else if (is_end(t, u"template"sv)) {
        if (--template_depth_ == 0) mode_ = template_mode_;
    } else if (t.type == token::start_tag) {
        in_body_rules(t);
    }
}

void tree_builder::process(const token& t) {
    using m = insertion_mode;
    if (template_depth_ > 0 && mode_ != m::text) {
        in_template(t);
        return;
    }
    const bool ignorable = is_whitespace_run(t) || t.type == token::comment || t.type == token::doctype;
    for (;;) {
        switch (mode_) {
        case m::initial:
            if (is_whitespace_run(t) || t.type == token::comment) return;
            mode_ = m::before_html;
            if (t.type == token::doctype) return;
            continue;
        case m::before_html:
            if (ignorable) return;
            if (is_start(t, u"html"sv)) {
                mode_ = m::before_head;
                return;
            }
            if (t.type == token::end_tag && !named(t, early_ends)) return;
            mode_ = m::before_head;
            continue;
        case m::before_head:
            if (ignorable) return;
            if (is_start(t, u"html"sv)) {
                in_body_rules(t);
                return;
            }
            if (is_start(t, u"head"sv)) {
                mode_ = m::in_head;
                return;
            }
            if (t.type == token::end_tag && !named(t, early_ends)) return;
            mode_ = m::in_head;
            continue;
        case m::in_head:
            if (ignorable) return;
            if (is_start(t, u"html"sv)) {
                in_body_rules(t);
                return;
            }
            if (in_head_rules(t) || is_start(t, u"head"sv)) return;
            if (is_end(t, u"head"sv)) {
                mode_ = m::after_head;
                head_ended_ = true;
                return;
            }
            if (t.type == token::end_tag && !named(t, late_ends)) return;
            mode_ = m::after_head;
            head_ended_ = true;
            continue;
        case m::after_head:
            if (ignorable) return;
            if (is_start(t, u"html"sv)) {
                in_body_rules(t);
                return;
            }
            if (is_start(t, u"body"sv)) {
                mode_ = m::in_body;
                return;
            }
            if (is_start(t, u"frameset"sv)) {
                mode_ = m::in_frameset;
                return;
            }
            if (t.type == token::start_tag && named(t, head_rules)) {
                in_head_rules(t);
                return;
            }
            if (is_start(t, u"head"sv)) return;
            if (t.type == token::end_tag && !named(t, late_ends)) return;
            mode_ = m::in_body;
            continue;
        case m::in_body:
            if (is_end(t, u"body"sv)) {
                mode_ = m::after_body;
                return;
            }
            if (is_end(t, u"html"sv)) {
                mode_ = m::after_body;
                continue;
            }
            in_body_rules(t);
            return;
        case m::text:
            if (t.type == token::end_tag) mode_ = original_mode_;
            return;
        case m::after_body:
            if (is_end(t, u"html"sv)) {
                mode_ = m::after_after_body;
                return;
            }
            if (t.type == token::character || t.type == token::comment || t.type == token::doctype) return;
            mode_ = m::in_body;
            continue;
        case m::in_frameset:
            if (ignorable) return;
            if (is_start(t, u"html"sv)) {
                in_body_rules(t);
            } else if (is_end(t, u"frameset"sv)) {
                mode_ = m::after_frameset;
            } else if (is_start(t, u"noframes"sv)) {
                in_head_rules(t);
            }
            return;
        case m::after_frameset:
            if (is_start(t, u"html"sv)) {
                in_body_rules(t);
            } else if (is_end(t, u"html"sv)) {
                mode_ = m::after_after_frameset;
            } else if (is_start(t, u"noframes"sv)) {
                in_head_rules(t);
            }
            return;
        case m::after_after_body:
            if (t.type == token::comment) return;
            if (t.type == token::doctype || is_whitespace_run(t) || is_start(t, u"html"sv)) {
                in_body_rules(t);
                return;
            }
            mode_ = m::in_body;
            continue;
        case m::after_after_frameset:
            if (t.type == token::doctype || is_whitespace_run(t) || is_start(t, u"html"sv)) {
                in_body_rules(t);
            } else if (is_start(t, u"noframes"sv)) {
                in_head_rules(t);
            }
            return;
        }
        return;
    }
}

}  // namespace html
