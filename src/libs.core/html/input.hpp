#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace html {

// The decoded text of a whole page body, shared by the tokenizer and the parser.
struct input {
    // Decodes the body after its byte-order mark with a codec of `encoding`.
    input(const std::string& encoding, std::uint64_t bom_length, std::string_view body);
    // A text decoded already.
    input(std::shared_ptr<const std::u16string> decoded, std::string encoding = "utf-8", std::uint64_t bom_length = 0);

    std::shared_ptr<const std::u16string> text;
    std::uint64_t read_index = 0;
    std::string encoding;
    std::uint64_t bom_length = 0;
};

}  // namespace html
