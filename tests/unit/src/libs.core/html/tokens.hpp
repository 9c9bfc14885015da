#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "libs.core/html/tokenizer.hpp"

namespace ostrany::test {

// Every token of `text` (the end of file last), read by the tokenizer alone from `initial`.
std::vector<html::token> tokenize(const std::u16string& text, html::state initial = html::state::data,
                                  const std::u16string& last_start_tag = u"");
// Every token of `text` with the parser's content-model switches.
std::vector<html::token> drive(const std::u16string& text);

// Empty when the spans start at 0, follow each other without gap or overlap, end with the text, and
// joined give the text back; otherwise what is wrong.
std::string span_fault(const std::u16string& text, const std::vector<html::token>& tokens);

std::u16string u16(std::string_view utf8);
std::string u8(std::u16string_view text);

}  // namespace ostrany::test
