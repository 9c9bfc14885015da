// Parsing arbitrary bodies with an adapter that changes nothing. A body of valid UTF-8 (given as UTF-8)
// comes back byte for byte, U+0000 included. Any other body is parsed under a charset picked by its first
// byte; what comes back decodes in the page's encoding and equals the body when all its bytes are valid
// there. No body ends the parse with an error.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "libs.core/html/parser.hpp"
#include "libs.core/i8n/codec.hpp"
#include "libs.core/i8n/sniffer.hpp"

namespace {

class identity_adapter : public html::adapter {
public:
    bool on_token(html::token&) override { return false; }
    std::u16string head_insert() override { return {}; }
    std::u16string trailer() override { return {}; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    auto body = std::make_shared<const std::string>(reinterpret_cast<const char*>(data), size);
    std::u16string text;
    const bool utf8 = i8n::utf8_to_utf16(body->data(), body->size(), text);
    static const char* const charsets[] = {"", "windows-1251", "shift_jis", "utf-16le", "gb18030", "iso-8859-2"};
    const std::string charset = utf8 ? "utf-8" : charsets[data[0] % 6];

    // What the parser will decode.
    const auto enc = sniffer::sniff(charset, *body);
    auto codec = i8n::codec_factory::create(enc.name);
    const std::size_t bom = static_cast<std::size_t>(enc.bom_length);
    const auto decoded = codec->decode(body->data() + bom, body->size() - bom);

    auto p = html::parser_factory::create(std::make_shared<identity_adapter>());
    std::string name;
    std::shared_ptr<std::string> out;
    try {
        if (p->parse("text/html", charset, body, name, out)) __builtin_trap();
    } catch (const std::runtime_error&) {
        __builtin_trap();
    }
    if (!out) __builtin_trap();
    if (utf8 && *out != *body) __builtin_trap();
    if (out->compare(0, bom, *body, 0, bom) != 0) __builtin_trap();
    // The written bytes decode; where every byte of the body was valid in its encoding (decoding and
    // encoding give it back), they are the body itself.
    codec->decode(out->data() + bom, out->size() - bom);
    if (*codec->encode(decoded->data(), decoded->size()) == body->substr(bom) && *out != *body) __builtin_trap();
    return 0;
}
