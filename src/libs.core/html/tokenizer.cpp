#include "libs.core/html/tokenizer.hpp"

#include <stdexcept>
#include <string_view>
#include <utility>

namespace html {

// Tag and attribute names are compared with literals of known length, not ones measured per call.
using namespace std::string_view_literals;

namespace {

bool is_space(int c) { return c == '\t' || c == '\n' || c == '\f' || c == ' '; }
bool is_upper(int c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(int c) { return c >= 'a' && c <= 'z'; }
bool is_alpha(int c) { return is_upper(c) || is_lower(c); }
char16_t lower(int c) { return static_cast<char16_t>(is_upper(c) ? c + 0x20 : c); }
char16_t unit(int c) { return static_cast<char16_t>(c); }

bool chars(token& t, std::u16string_view s) {
    t.type = token::character;
    t.name.assign(s);
    return true;
}
bool chars(token& t, int c) {
    t.type = token::character;
    t.name.assign(1, unit(c));
    return true;
}
void start_tag(token& t, token::kind kind, int c) {
    t.clear();
    t.type = kind;
    t.name.assign(1, lower(c));
}
void new_attribute(token& t, char16_t first) {
    t.add_attribute().first.assign(1, first);
}
void new_doctype(token& t) {
    t.clear();
    t.type = token::doctype;
}

}  // namespace

tokenizer::tokenizer(std::shared_ptr<input> in) : input_(std::move(in)) {
    text_ = input_->text->data();
    length_ = input_->text->size();
    pos_ = input_->read_index;
}

int tokenizer::next() {
    if (pos_ >= length_) return end_of_input;
    const char16_t u = text_[pos_++];
    // Control characters, noncharacters and U+0000 are text like any other: one stray byte must not
    // end the walk (and with it the page's classification).
    return u == u'\r' ? '\n' : u;
}

bool tokenizer::consume_keyword(int c, std::u16string_view keyword, bool ignore_case) {
    auto same = [&](int a, char16_t b) { return ignore_case ? lower(a) == lower(b) : a == b; };
    bool match = same(c, keyword[0]);
    std::size_t read = 0;  // further characters read, ends of input not counted
    for (std::size_t i = 1; i < keyword.size() && match; ++i) {
        const int d = next();
        if (d != end_of_input) ++read;
        match = same(d, keyword[i]);
    }
    if (!match) pos_ -= read;
    return match;
}

// Appends plain text up to one of the stop units or the end; carriage returns become line feeds.
void tokenizer::take_run(std::u16string& out, char16_t stop1, char16_t stop2, char16_t stop3) {
    std::uint64_t i = pos_;
    bool returns = false;  // the run is rewritten only when it holds one
    while (i < length_) {
        const char16_t u = text_[i];
        if (u == stop1 || u == stop2 || u == stop3) break;
        returns = returns || u == u'\r';
        ++i;
    }
    out.append(text_ + pos_, text_ + i);
    if (returns)
        for (std::size_t k = out.size() - (i - pos_); k < out.size(); ++k)
            if (out[k] == u'\r') out[k] = u'\n';
    pos_ = i;
}

bool tokenizer::parse_token(token& t) {
    t.clear();
    pos_ = input_->read_index;
    struct sync {
        tokenizer& self;
        ~sync() { self.input_->read_index = self.pos_; }
    } sync_on_exit{*this};

    // Text states hand back a run of plain text as one character token.
    auto text_run = [&](int c, char16_t s1, char16_t s2, char16_t s3) {
        t.type = token::character;
        t.name.assign(1, unit(c));
        take_run(t.name, s1, s2, s3);
        return true;
    };
    auto end_tag_name = [&](int c, state text_state) -> int {
        // 1: emitted, 0: go on
        if (is_space(c) && appropriate_end_tag(t)) {
            state_ = state::before_attribute_name;
            return 0;
        }
        if (c == '/' && appropriate_end_tag(t)) {
            state_ = state::self_closing_start_tag;
            return 0;
        }
        if (c == '>' && appropriate_end_tag(t)) {
            state_ = state::data;
            return 1;
        }
        if (is_alpha(c)) {
            t.name.push_back(lower(c));
            buffer_.push_back(unit(c));
            return 0;
        }
        t.clear();
        chars(t, u"</");
        t.name += buffer_;
        reconsume(c);
        state_ = text_state;
        return 1;
    };

    for (;;) {
        const int c = next();
        switch (state_) {
        case state::data:
            if (c == '&') {
                state_ = state::char_ref_in_data;
            } else if (c == '<') {
                state_ = state::tag_open;
            } else if (c == end_of_input) {
                t.type = token::eof;
                return false;
            } else {
                return text_run(c, u'&', u'<', u'<');
            }
            break;
        case state::char_ref_in_data:
        case state::char_ref_in_rcdata:
            // References stay as they are written: the "&" is text and what follows is read again.
            reconsume(c);
            state_ = state_ == state::char_ref_in_data ? state::data : state::rcdata;
            return chars(t, '&');
        case state::rcdata:
            if (c == '&') {
                state_ = state::char_ref_in_rcdata;
            } else if (c == '<') {
                state_ = state::rcdata_less_than;
            } else if (c == end_of_input) {
                t.type = token::eof;
                return false;
            } else {
                return text_run(c, u'&', u'<', u'<');
            }
            break;
        case state::rawtext:
        case state::script_data:
            if (c == '<') {
                state_ = state_ == state::rawtext ? state::rawtext_less_than : state::script_less_than;
            } else if (c == end_of_input) {
                t.type = token::eof;
                return false;
            } else {
                return text_run(c, u'<', u'<', u'<');
            }
            break;
        case state::plaintext:
            if (c == end_of_input) {
                t.type = token::eof;
                return false;
            }
            // The rest of the page is one run of text, U+0000 included.
            t.type = token::character;
            t.name.assign(1, unit(c));
            for (;;) {
                take_run(t.name, 0, 0, 0);
                if (pos_ >= length_) break;
                t.name.push_back(text_[pos_++]);
            }
            return true;
        case state::tag_open:
            if (c == '!') {
                state_ = state::markup_declaration_open;
            } else if (c == '/') {
                state_ = state::end_tag_open;
            } else if (is_alpha(c)) {
                start_tag(t, token::start_tag, c);
                state_ = state::tag_name;
            } else if (c == '?') {
                reconsume(c);
                state_ = state::bogus_comment_start;
            } else {
                reconsume(c);
                state_ = state::data;
                return chars(t, '<');
            }
            break;
        case state::end_tag_open:
            if (is_alpha(c)) {
                start_tag(t, token::end_tag, c);
                state_ = state::tag_name;
            } else if (c == '>') {
                state_ = state::data;
            } else if (c == end_of_input) {
                state_ = state::data;
                return chars(t, u"</");
            } else {
                reconsume(c);
                state_ = state::bogus_comment_start;
            }
            break;
        case state::tag_name:
            if (is_space(c)) {
                state_ = state::before_attribute_name;
            } else if (c == '/') {
                state_ = state::self_closing_start_tag;
            } else if (c == '>') {
                state_ = state::data;
                return true;
            } else if (c == end_of_input) {
                t.clear();  // an unfinished tag is dropped
                state_ = state::data;
            } else {
                t.name.push_back(lower(c));
            }
            break;
        case state::rcdata_less_than:
        case state::rawtext_less_than:
        case state::script_less_than: {
            const state text_state = state_ == state::rcdata_less_than    ? state::rcdata
                                     : state_ == state::rawtext_less_than ? state::rawtext
                                                                          : state::script_data;
            if (c == '/') {
                buffer_.clear();
                state_ = state_ == state::rcdata_less_than    ? state::rcdata_end_tag_open
                         : state_ == state::rawtext_less_than ? state::rawtext_end_tag_open
                                                              : state::script_end_tag_open;
            } else if (c == '!' && state_ == state::script_less_than) {
                state_ = state::script_escape_start;
                return chars(t, u"<!");
            } else {
                reconsume(c);
                state_ = text_state;
                return chars(t, '<');
            }
            break;
        }
        case state::rcdata_end_tag_open:
        case state::rawtext_end_tag_open:
        case state::script_end_tag_open:
        case state::script_escaped_end_tag_open: {
            const state text_state = state_ == state::rcdata_end_tag_open    ? state::rcdata
                                     : state_ == state::rawtext_end_tag_open ? state::rawtext
                                     : state_ == state::script_end_tag_open  ? state::script_data
                                                                             : state::script_escaped;
            if (is_alpha(c)) {
                start_tag(t, token::end_tag, c);
                buffer_.push_back(unit(c));
                state_ = state_ == state::rcdata_end_tag_open    ? state::rcdata_end_tag_name
                         : state_ == state::rawtext_end_tag_open ? state::rawtext_end_tag_name
                         : state_ == state::script_end_tag_open  ? state::script_end_tag_name
                                                                 : state::script_escaped_end_tag_name;
            } else {
                reconsume(c);
                state_ = text_state;
                return chars(t, u"</");
            }
            break;
        }
        case state::rcdata_end_tag_name:
            if (end_tag_name(c, state::rcdata)) return true;
            break;
        case state::rawtext_end_tag_name:
            if (end_tag_name(c, state::rawtext)) return true;
            break;
        case state::script_end_tag_name:
            if (end_tag_name(c, state::script_data)) return true;
            break;
        case state::script_escaped_end_tag_name:
            if (end_tag_name(c, state::script_escaped)) return true;
            break;
        case state::script_escape_start:
        case state::script_escape_start_dash:
            if (c == '-') {
                state_ = state_ == state::script_escape_start ? state::script_escape_start_dash
                                                              : state::script_escaped_dash_dash;
                return chars(t, '-');
            }
            reconsume(c);
            state_ = state::script_data;
            break;
        case state::script_escaped:
            if (c == '-') {
                state_ = state::script_escaped_dash;
                return chars(t, '-');
            } else if (c == '<') {
                state_ = state::script_escaped_less_than;
            } else if (c == end_of_input) {
                state_ = state::data;
            } else {
                return text_run(c, u'-', u'<', u'<');
            }
            break;
        case state::script_escaped_dash:
        case state::script_escaped_dash_dash:
            if (c == '-') {
                state_ = state::script_escaped_dash_dash;
                return chars(t, '-');
            } else if (c == '<') {
                state_ = state::script_escaped_less_than;
            } else if (c == '>' && state_ == state::script_escaped_dash_dash) {
                state_ = state::script_data;
                return chars(t, '>');
            } else if (c == end_of_input) {
                state_ = state::data;
            } else {
                state_ = state::script_escaped;
                return chars(t, c);
            }
            break;
        case state::script_escaped_less_than:
            if (c == '/') {
                buffer_.clear();
                state_ = state::script_escaped_end_tag_open;
            } else if (is_alpha(c)) {
                buffer_.assign(1, lower(c));
                state_ = state::script_double_escape_start;
                t.type = token::character;
                t.name = u"<";
                t.name.push_back(unit(c));
                return true;
            } else {
                reconsume(c);
                state_ = state::script_escaped;
                return chars(t, '<');
            }
            break;
        case state::script_double_escape_start:
        case state::script_double_escape_end:
            if (is_space(c) || c == '/' || c == '>') {
                const bool script = buffer_ == u"script"sv;
                if (state_ == state::script_double_escape_start)
                    state_ = script ? state::script_double_escaped : state::script_escaped;
                else
                    state_ = script ? state::script_escaped : state::script_double_escaped;
                return chars(t, c);
            } else if (is_alpha(c)) {
                buffer_.push_back(lower(c));
                return chars(t, c);
            }
            reconsume(c);
            state_ = state_ == state::script_double_escape_start ? state::script_escaped : state::script_double_escaped;
            break;
        case state::script_double_escaped:
            if (c == '-') {
                state_ = state::script_double_escaped_dash;
                return chars(t, '-');
            } else if (c == '<') {
                state_ = state::script_double_escaped_less_than;
                return chars(t, '<');
            } else if (c == end_of_input) {
                state_ = state::data;
            } else {
                return text_run(c, u'-', u'<', u'<');
            }
            break;
        case state::script_double_escaped_dash:
        case state::script_double_escaped_dash_dash:
            if (c == '-') {
                state_ = state::script_double_escaped_dash_dash;
                return chars(t, '-');
            } else if (c == '<') {
                state_ = state::script_double_escaped_less_than;
                return chars(t, '<');
            } else if (c == '>' && state_ == state::script_double_escaped_dash_dash) {
                state_ = state::script_data;
                return chars(t, '>');
            } else if (c == end_of_input) {
                state_ = state::data;
            } else {
                state_ = state::script_double_escaped;
                return chars(t, c);
            }
            break;
        case state::script_double_escaped_less_than:
            if (c == '/') {
                buffer_.clear();
                state_ = state::script_double_escape_end;
                return chars(t, '/');
            }
            reconsume(c);
            state_ = state::script_double_escaped;
            break;
        case state::before_attribute_name:
        case state::after_attribute_name:
            if (is_space(c)) {
            } else if (c == '/') {
                state_ = state::self_closing_start_tag;
            } else if (c == '=' && state_ == state::after_attribute_name) {
                state_ = state::before_attribute_value;
            } else if (c == '>') {
                state_ = state::data;
                return true;
            } else if (c == end_of_input) {
                t.clear();
                state_ = state::data;
            } else {
                new_attribute(t, lower(c));
                state_ = state::attribute_name;
            }
            break;
        case state::attribute_name:
            if (is_space(c)) {
                state_ = state::after_attribute_name;
            } else if (c == '/') {
                state_ = state::self_closing_start_tag;
            } else if (c == '=') {
                state_ = state::before_attribute_value;
            } else if (c == '>') {
                state_ = state::data;
                return true;
            } else if (c == end_of_input) {
                t.clear();
                state_ = state::data;
            } else {
                t.attributes.back().first.push_back(lower(c));
            }
            break;
        case state::before_attribute_value:
            if (is_space(c)) {
            } else if (c == '"') {
                state_ = state::attribute_value_double_quoted;
            } else if (c == '&') {
                reconsume(c);
                state_ = state::attribute_value_unquoted;
            } else if (c == '\'') {
                state_ = state::attribute_value_single_quoted;
            } else if (c == '>') {
                state_ = state::data;
                return true;
            } else if (c == end_of_input) {
                t.clear();
                state_ = state::data;
            } else {
                t.attributes.back().second.push_back(unit(c));
                state_ = state::attribute_value_unquoted;
            }
            break;
        case state::attribute_value_double_quoted:
        case state::attribute_value_single_quoted: {
            const int quote = state_ == state::attribute_value_double_quoted ? '"' : '\'';
            if (c == quote) {
                state_ = state::after_attribute_value_quoted;
            } else if (c == '&') {
                return_state_ = state_;
                state_ = state::char_ref_in_attribute_value;
            } else if (c == end_of_input) {
                t.clear();
                state_ = state::data;
            } else {
                auto& value = t.attributes.back().second;
                value.push_back(unit(c));
                take_run(value, unit(quote), u'&', u'&');
            }
            break;
        }
        case state::attribute_value_unquoted:
            if (is_space(c)) {
                state_ = state::before_attribute_name;
            } else if (c == '&') {
                return_state_ = state_;
                state_ = state::char_ref_in_attribute_value;
            } else if (c == '>') {
                state_ = state::data;
                return true;
            } else if (c == end_of_input) {
                t.clear();
                state_ = state::data;
            } else {
                t.attributes.back().second.push_back(unit(c));
            }
            break;
        case state::char_ref_in_attribute_value:
            reconsume(c);
            t.attributes.back().second.push_back(u'&');
            state_ = return_state_;
            break;
        case state::after_attribute_value_quoted:
            if (is_space(c)) {
                state_ = state::before_attribute_name;
            } else if (c == '/') {
                state_ = state::self_closing_start_tag;
            } else if (c == '>') {
                state_ = state::data;
                return true;
            } else if (c == end_of_input) {
                t.clear();
                state_ = state::data;
            } else {
                reconsume(c);
                state_ = state::before_attribute_name;
            }
            break;
        case state::self_closing_start_tag:
            if (c == '>') {
                t.self_closing = true;
                state_ = state::data;
                return true;
            } else if (c == end_of_input) {
                t.clear();
                state_ = state::data;
            } else {
                reconsume(c);
                state_ = state::before_attribute_name;
            }
            break;
        case state::bogus_comment_start:
            reconsume(c);
            t.clear();
            t.type = token::comment;
            state_ = state::bogus_comment;
            break;
        case state::bogus_comment:
            if (c == '>' || c == end_of_input) {
                state_ = state::data;
                return true;
            }
            t.data.push_back(unit(c));
            take_run(t.data, u'>', u'>', u'>');
            break;
        case state::markup_declaration_open:
            if (consume_keyword(c, u"--", false)) {
                t.clear();
                t.type = token::comment;
                state_ = state::comment_start;
            } else if (consume_keyword(c, u"doctype", true)) {
                state_ = state::doctype;
            } else if (consume_keyword(c, u"[CDATA[", false)) {
                state_ = state::cdata_section;
            } else {
                reconsume(c);
                state_ = state::bogus_comment_start;
            }
            break;
        case state::comment_start:
        case state::comment_start_dash:
            if (c == '-') {
                state_ = state_ == state::comment_start ? state::comment_start_dash : state::comment_end;
            } else if (c == '>' || c == end_of_input) {
                state_ = state::data;
                return true;
            } else {
                if (state_ == state::comment_start_dash) t.data.push_back(u'-');
                t.data.push_back(unit(c));
                state_ = state::comment;
            }
            break;
        case state::comment:
            if (c == '-') {
                state_ = state::comment_end_dash;
            } else if (c == end_of_input) {
                state_ = state::data;
                return true;
            } else {
                t.data.push_back(unit(c));
                take_run(t.data, u'-', u'-', u'-');
            }
            break;
        case state::comment_end_dash:
            if (c == '-') {
                state_ = state::comment_end;
            } else if (c == end_of_input) {
                state_ = state::data;
                return true;
            } else {
                t.data.push_back(u'-');
                t.data.push_back(unit(c));
                state_ = state::comment;
            }
            break;
        case state::comment_end:
            if (c == '>' || c == end_of_input) {
                state_ = state::data;
                return true;
            } else if (c == '!') {
                state_ = state::comment_end_bang;
            } else if (c == '-') {
                t.data.push_back(u'-');
            } else {
                t.data += u"--";
                t.data.push_back(unit(c));
                state_ = state::comment;
            }
            break;
        case state::comment_end_bang:
            if (c == '-') {
                t.data += u"--!";
                state_ = state::comment_end_dash;
            } else if (c == '>' || c == end_of_input) {
                state_ = state::data;
                return true;
            } else {
                t.data += u"--!";
                t.data.push_back(unit(c));
                state_ = state::comment;
            }
            break;
        case state::doctype:
            if (is_space(c)) {
                state_ = state::before_doctype_name;
            } else if (c == end_of_input) {
                new_doctype(t);
                t.force_quirks = true;
                state_ = state::data;
                return true;
            } else {
                reconsume(c);
                state_ = state::before_doctype_name;
            }
            break;
        case state::before_doctype_name:
            if (is_space(c)) {
            } else if (c == '>' || c == end_of_input) {
                new_doctype(t);
                t.force_quirks = true;
                state_ = state::data;
                return true;
            } else {
                new_doctype(t);
                t.name.push_back(lower(c));
                state_ = state::doctype_name;
            }
            break;
        case state::doctype_name:
            if (is_space(c)) {
                state_ = state::after_doctype_name;
            } else if (c == '>') {
                state_ = state::data;
                return true;
            } else if (c == end_of_input) {
                t.force_quirks = true;
                state_ = state::data;
                return true;
            } else {
                t.name.push_back(lower(c));
            }
            break;
        case state::after_doctype_name:
            if (is_space(c)) {
            } else if (c == '>') {
                state_ = state::data;
                return true;
            } else if (c == end_of_input) {
                t.force_quirks = true;
                state_ = state::data;
                return true;
            } else if (consume_keyword(c, u"public", true)) {
                state_ = state::after_doctype_public_keyword;
            } else if (consume_keyword(c, u"system", true)) {
                state_ = state::after_doctype_system_keyword;
            } else {
                t.force_quirks = true;
                state_ = state::bogus_doctype;
            }
            break;
        case state::after_doctype_public_keyword:
        case state::before_doctype_public_identifier:
            if (is_space(c)) {
                if (state_ == state::after_doctype_public_keyword) state_ = state::before_doctype_public_identifier;
            } else if (c == '"' || c == '\'') {
                t.public_id.clear();
                state_ = c == '"' ? state::doctype_public_identifier_double_quoted
                                  : state::doctype_public_identifier_single_quoted;
            } else if (c == '>' || c == end_of_input) {
                t.force_quirks = true;
                state_ = state::data;
                return true;
            } else {
                t.force_quirks = true;
                state_ = state::bogus_doctype;
            }
            break;
        case state::doctype_public_identifier_double_quoted:
        case state::doctype_public_identifier_single_quoted:
        case state::doctype_system_identifier_double_quoted:
        case state::doctype_system_identifier_single_quoted: {
            const bool public_id = state_ == state::doctype_public_identifier_double_quoted ||
                                   state_ == state::doctype_public_identifier_single_quoted;
            const int quote = state_ == state::doctype_public_identifier_double_quoted ||
                                      state_ == state::doctype_system_identifier_double_quoted
                                  ? '"'
                                  : '\'';
            if (c == quote) {
                state_ = public_id ? state::after_doctype_public_identifier : state::after_doctype_system_identifier;
            } else if (c == '>' || c == end_of_input) {
                t.force_quirks = true;
                state_ = state::data;
                return true;
            } else {
                (public_id ? t.public_id : t.system_id).push_back(unit(c));
            }
            break;
        }
        case state::after_doctype_public_identifier:
        case state::between_doctype_public_and_system_identifiers:
            if (is_space(c)) {
                state_ = state::between_doctype_public_and_system_identifiers;
            } else if (c == '>') {
                state_ = state::data;
                return true;
            } else if (c == '"' || c == '\'') {
                t.system_id.clear();
                state_ = c == '"' ? state::doctype_system_identifier_double_quoted
                                  : state::doctype_system_identifier_single_quoted;
            } else if (c == end_of_input) {
                t.force_quirks = true;
                state_ = state::data;
                return true;
            } else {
                t.force_quirks = true;
                state_ = state::bogus_doctype;
            }
            break;
        case state::after_doctype_system_keyword:
            // White space before the identifier is skipped here.
            if (is_space(c)) {
            } else if (c == '"' || c == '\'') {
                t.system_id.clear();
                state_ = c == '"' ? state::doctype_system_identifier_double_quoted
                                  : state::doctype_system_identifier_single_quoted;
            } else if (c == '>' || c == end_of_input) {
                t.force_quirks = true;
                state_ = state::data;
                return true;
            } else {
                t.force_quirks = true;
                state_ = state::bogus_doctype;
            }
            break;
        case state::after_doctype_system_identifier:
            if (is_space(c)) {
            } else if (c == '>') {
                state_ = state::data;
                return true;
            } else if (c == end_of_input) {
                t.force_quirks = true;
                state_ = state::data;
                return true;
            } else {
                state_ = state::bogus_doctype;
            }
            break;
        case state::bogus_doctype:
            if (c == '>' || c == end_of_input) {
                state_ = state::data;
                return true;
            }
            break;
        case state::cdata_section:
            if (c == ']') {
                state_ = state::cdata_section_bracket;
            } else if (c == end_of_input) {
                state_ = state::data;
            } else {
                return text_run(c, u']', u']', u']');
            }
            break;
        case state::cdata_section_bracket:
            if (c == ']') {
                state_ = state::cdata_section_end;
                break;
            }
            reconsume(c);
            state_ = state::cdata_section;
            return chars(t, ']');
        case state::cdata_section_end:
            if (c == '>') {
                state_ = state::data;
            } else if (c == ']') {
                return chars(t, ']');
            } else {
                reconsume(c);
                state_ = state::cdata_section;
                return chars(t, u"]]");
            }
            break;
        default:
            throw std::runtime_error("tokenizer::parse_token - cannot tokenize HTML, invalid state");
        }
    }
}

token& tokenizer::read() {
    // The token read past a run of text waits in the other slot and becomes the current one: tokens
    // change roles, their contents stay where they were read.
    if (holding_) {
        holding_ = false;
        current_ ^= 1;
        return slots_[current_];
    }
    token& t = slots_[current_];
    token& after = slots_[current_ ^ 1];
    bool have_text = false;
    for (;;) {
        token& raw = have_text ? after : t;
        const std::uint64_t from = input_->read_index;
        const state content = state_;
        parse_token(raw);
        raw.references = raw.type == token::character &&
                         (content == state::data || content == state::char_ref_in_data ||
                          content == state::rcdata || content == state::char_ref_in_rcdata);
        raw.start = from;
        raw.end = input_->read_index;
        if (raw.type == token::start_tag) last_start_tag_ = raw.name;
        if (!have_text) {
            if (raw.type != token::character) return t;
            have_text = true;
            continue;
        }
        if (raw.type == token::character) {
            t.name += raw.name;
            t.end = raw.end;
            continue;
        }
        holding_ = true;
        return t;
    }
}

void tokenizer::next_token(token& t) { t.swap(read()); }

}  // namespace html
