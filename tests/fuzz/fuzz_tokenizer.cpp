// Tokenizing arbitrary text: the spans of the tokens start at 0, follow each other, cover the text and
// joined give it back; text runs never come as two character tokens in a row; nothing stops tokenizing,
// an embedded U+0000 included. The first byte picks the initial state, the parser's switches, and whether the rest
// is UTF-8 or raw UTF-16 code units (lone surrogates included).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "libs.core/html/parser.hpp"
#include "libs.core/i8n/codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t mode = data[0];
    const char* bytes = reinterpret_cast<const char*>(data) + 1;
    const std::size_t n = size - 1;
    auto text = std::make_shared<std::u16string>();
    if (mode & 0x80) {
        for (std::size_t i = 0; i + 1 < n; i += 2)
            text->push_back(static_cast<char16_t>(static_cast<std::uint8_t>(bytes[i]) |
                                                  static_cast<std::uint8_t>(bytes[i + 1]) << 8));
    } else if (n > 0) {
        *text = *i8n::codec_factory::create("utf-8")->decode(bytes, n);
    }
    const html::state states[] = {html::state::data, html::state::rcdata, html::state::rawtext,
                                  html::state::script_data, html::state::plaintext, html::state::cdata_section};
    auto in = std::make_shared<html::input>(std::shared_ptr<const std::u16string>(text));
    std::shared_ptr<std::string> written;
    html::tree_builder d(in, html::output_factory("utf-8", 0, written));
    d.tokens().set_state(states[(mode & 0x0F) % 6]);
    if (mode & 0x10) d.tokens().set_last_start_tag(u"script");
    const bool switches = mode & 0x20;

    std::uint64_t at = 0;
    std::u16string joined;
    html::token t;
    bool previous_text = false;
    try {
        for (;;) {
            d.tokens().next_token(t);
            if (switches && t.type != html::token::eof) d.process(t);
            if (t.start != at || t.end < t.start || t.end > text->size()) __builtin_trap();
            joined.append(*text, t.start, t.end - t.start);
            at = t.end;
            const bool is_text = t.type == html::token::character;
            if (is_text && (previous_text || t.name.empty())) __builtin_trap();
            previous_text = is_text;
            if (t.type == html::token::eof) break;
        }
    } catch (const std::runtime_error&) {
        __builtin_trap();
    }
    if (at != text->size() || joined != *text) __builtin_trap();
    return 0;
}
