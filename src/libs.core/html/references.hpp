#pragma once
// Character references as the HTML tokenizer reads them, for the text the filters judge: the page
// itself is written back from its source and keeps them as they stand.
#include <string>
#include <string_view>

namespace html {

enum class reference_context {
    text,       // data and RCDATA
    attribute,  // attribute values: a named reference without ";" before "=" or a letter stays as written
};

// `text` with every character reference replaced by what it stands for (numeric references past
// Unicode, surrogates and U+0000 as U+FFFD, 0x80-0x9F by windows-1252, as the tokenizer does).
std::u16string decode_references(std::u16string_view text, reference_context context);

}  // namespace html
