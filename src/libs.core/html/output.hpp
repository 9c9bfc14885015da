#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "libs.core/html/token.hpp"
#include "libs.core/i8n/codec.hpp"

namespace html {

// Collects the bytes of a page written back: every piece of text re-encoded into the page's own encoding,
// after the byte-order mark the page had.
class output {
public:
    output(const std::string& encoding_name, std::uint64_t bom_length, std::shared_ptr<std::string> bytes);

    // Encodes the whole text and appends the bytes.
    void write(std::u16string_view text);

    const std::string& encoding() const { return encoding_; }
    std::uint64_t bom_length() const { return bom_length_; }
    const std::shared_ptr<std::string>& bytes() const { return bytes_; }

private:
    std::shared_ptr<i8n::icodec> codec_;
    std::string encoding_;
    std::uint64_t bom_length_ = 0;
    std::shared_ptr<std::string> bytes_;
    bool utf8_ = false;
    std::string encoded_;  // the last UTF-8 piece, its room reused by the next
};

// A new output into a new byte string stored in `slot`, which must be empty.
std::shared_ptr<output> output_factory(const std::string& encoding_name, std::uint64_t bom_length,
                                       std::shared_ptr<std::string>& slot);

// The markup of a start tag: its name and every attribute in order, each value quoted.
std::u16string serialize_token(const token& t);

}  // namespace html
