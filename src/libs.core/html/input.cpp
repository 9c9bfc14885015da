#include "libs.core/html/input.hpp"

#include <stdexcept>

#include "libs.core/i8n/codec.hpp"

namespace html {

input::input(const std::string& encoding_name, std::uint64_t bom, std::string_view body)
    : encoding(encoding_name), bom_length(bom) {
    const auto codec = i8n::codec_factory::create(encoding_name);
    if (!codec) throw std::runtime_error("protocol::html::input - cannot create codec for encoding '" + encoding_name + "'");
    if (body.size() <= bom) {
        text = std::make_shared<const std::u16string>();
    } else {
        text = codec->decode(body.data() + bom, body.size() - static_cast<std::size_t>(bom));
    }
}

input::input(std::shared_ptr<const std::u16string> decoded, std::string encoding_name, std::uint64_t bom)
    : text(decoded ? std::move(decoded) : std::make_shared<const std::u16string>()),
      encoding(std::move(encoding_name)),
      bom_length(bom) {}

}  // namespace html
