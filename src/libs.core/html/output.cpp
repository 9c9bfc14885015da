#include "libs.core/html/output.hpp"

#include <stdexcept>

#include "libs.core/i8n/sniffer.hpp"

namespace html {

output::output(const std::string& encoding_name, std::uint64_t bom_length, std::shared_ptr<std::string> bytes)
    : encoding_(encoding_name), bom_length_(bom_length), bytes_(std::move(bytes)) {
    if (!bytes_ || !bytes_->empty())
        throw std::runtime_error("protocol::html::output - unexpected, output must write to empty contents");
    codec_ = i8n::codec_factory::create(encoding_name);
    utf8_ = encoding_name == "utf-8" || encoding_name == "UTF-8";
    if (!codec_)
        throw std::runtime_error(
            "protocol::html::output - unexpected, although encoding is supported we could not allocate codec for it");
    if (bom_length_ != 0) {
        const auto bom = sniffer::find_bom(encoding_name);
        if (!bom || bom->bytes.size() != bom_length_)
            throw std::runtime_error("protocol::html::output - unexpected, no BOM found where expected");
        bytes_->append(bom->bytes);
    }
}

void output::write(std::u16string_view text) {
    // UTF-8 pieces go through one buffer of the page's; the codec takes what that path refuses (a lone
    // surrogate) and gives the same bytes for everything else.
    if (utf8_ && !text.empty() && i8n::utf16_to_utf8(text.data(), text.size(), encoded_)) {
        bytes_->append(encoded_);
        return;
    }
    const auto bytes = codec_->encode(text.data(), text.size());
    bytes_->append(*bytes);
}

std::shared_ptr<output> output_factory(const std::string& encoding_name, std::uint64_t bom_length,
                                       std::shared_ptr<std::string>& slot) {
    if (slot) throw std::runtime_error("html::output_factory - output to write data into must be empty");
    auto bytes = std::make_shared<std::string>();
    auto out = std::make_shared<output>(encoding_name, bom_length, bytes);
    slot = std::move(bytes);
    return out;
}

std::u16string serialize_token(const token& t) {
    if (t.type != token::start_tag)
        throw std::runtime_error("html::serialize_token serialization of this type of token is not supported");
    std::u16string s;
    s.reserve(t.name.size() + 2);
    s += u'<';
    s += t.name;
    for (const auto& [name, value] : t.attributes) {
        s += u' ';
        s += name;
        s += u'=';
        const bool has_double = value.find(u'"') != std::u16string::npos;
        const bool has_single = value.find(u'\'') != std::u16string::npos;
        if (has_double && !has_single) {
            // Single quotes keep a value holding a double quote whole.
            s += u'\'';
            s += value;
            s += u'\'';
        } else if (has_double) {
            s += u'"';
            for (const char16_t c : value) {
                if (c == u'"')
                    s += u"&quot;";
                else
                    s += c;
            }
            s += u'"';
        } else {
            s += u'"';
            s += value;
            s += u'"';
        }
    }
    s += u'>';
    return s;
}

}  // namespace html
