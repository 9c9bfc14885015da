#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "libs.core/html/input.hpp"
#include "libs.core/html/token.hpp"

namespace html {

// The tokenizer's states, in the order of the tokenization algorithm.
enum class state : std::int32_t {
    data,
    char_ref_in_data,
    rcdata,
    char_ref_in_rcdata,
    rawtext,
    script_data,
    plaintext,
    tag_open,
    end_tag_open,
    tag_name,
    rcdata_less_than,
    rcdata_end_tag_open,
    rcdata_end_tag_name,
    rawtext_less_than,
    rawtext_end_tag_open,
    rawtext_end_tag_name,
    script_less_than,
    script_end_tag_open,
    script_end_tag_name,
    script_escape_start,
    script_escape_start_dash,
    script_escaped,
    script_escaped_dash,
    script_escaped_dash_dash,
    script_escaped_less_than,
    script_escaped_end_tag_open,
    script_escaped_end_tag_name,
    script_double_escape_start,
    script_double_escaped,
    script_double_escaped_dash,
    script_double_escaped_dash_dash,
    script_double_escaped_less_than,
    script_double_escape_end,
    before_attribute_name,
    attribute_name,
    after_attribute_name,
    before_attribute_value,
    attribute_value_double_quoted,
    attribute_value_single_quoted,
    attribute_value_unquoted,
    char_ref_in_attribute_value,
    after_attribute_value_quoted,
    self_closing_start_tag,
    bogus_comment_start,
    bogus_comment,
    markup_declaration_open,
    comment_start,
    comment_start_dash,
    comment,
    comment_end_dash,
    comment_end,
    comment_end_bang,
    doctype,
    before_doctype_name,
    doctype_name,
    after_doctype_name,
    after_doctype_public_keyword,
    before_doctype_public_identifier,
    doctype_public_identifier_double_quoted,
    doctype_public_identifier_single_quoted,
    after_doctype_public_identifier,
    between_doctype_public_and_system_identifiers,
    after_doctype_system_keyword,
    doctype_system_identifier_double_quoted,
    doctype_system_identifier_single_quoted,
    after_doctype_system_identifier,
    bogus_doctype,
    cdata_section,
    cdata_section_bracket,
    cdata_section_end,
};

// Turns the decoded text of one page into tokens whose spans are contiguous and cover the text.
// Character references are left as they stand; character tokens say whether they count there.
class tokenizer {
public:
    explicit tokenizer(std::shared_ptr<input> in);

    // The next token for the parser: runs of text come as one character token. It stays the
    // tokenizer's own and is good (and may be changed) until the next call.
    token& read();
    // The same into a token of the caller's.
    void next_token(token& t);
    // The parser's content-model switches (RCDATA, RAWTEXT, script data, PLAINTEXT) between tokens.
    void set_state(state s) { state_ = s; }
    // One raw token in the current state; false only for the end of file.
    bool parse_token(token& t);

    state current_state() const { return state_; }
    const std::u16string& last_start_tag() const { return last_start_tag_; }
    // For drivers that start in the middle of a page, as after a start tag of the given name.
    void set_last_start_tag(std::u16string name) { last_start_tag_ = std::move(name); }

private:
    static constexpr int end_of_input = -1;

    int next();
    void reconsume(int c) {
        if (c != end_of_input) --pos_;
    }
    bool consume_keyword(int c, std::u16string_view keyword, bool ignore_case);
    void take_run(std::u16string& out, char16_t stop1, char16_t stop2, char16_t stop3);
    bool appropriate_end_tag(const token& t) const { return t.name == last_start_tag_; }

    std::shared_ptr<input> input_;
    const char16_t* text_ = nullptr;
    std::uint64_t length_ = 0;
    std::uint64_t pos_ = 0;
    state state_ = state::data;
    state return_state_ = state::data;  // the attribute value state a character reference came from
    std::u16string last_start_tag_;
    std::u16string buffer_;  // the temporary buffer

    // The token handed out and the one read after it: with `holding_`, the other slot holds the
    // hold-back queue's one token.
    token slots_[2];
    int current_ = 0;
    bool holding_ = false;
};

}  // namespace html
