#include "libs.core/flt/body_format.hpp"

#include <algorithm>

#include "libs.core/protocol/content.hpp"

namespace flt {

namespace {

std::string content_coding(const br::response& response) {
    const auto* coding = response.headers.find("Content-Encoding");
    return coding ? http::detail::to_lower(http::detail::trim(*coding)) : std::string();
}

}  // namespace

body_format read_body_format(const std::shared_ptr<br::response>& response) {
    body_format out;
    if (!response) return out;
    auto [media, charset] = http::get_content_type(response->headers);
    out.media_type = std::move(media);
    out.charset = std::move(charset);
    out.content_encoding = content_coding(*response);
    return out;
}

namespace htm {

decoded_body decode_body(std::uint64_t limit, const std::shared_ptr<br::response>& response, decode_mode mode) {
    decoded_body out;
    if (!response || !response->body || response->body->empty()) return out;
    const std::string coding = content_coding(*response);
    if (coding != "gzip" && coding != "br" && coding != "deflate") {
        out.bytes = response->body;
        return out;
    }
    pack::options options;
    options.max_size = std::min(limit, max_decoded_body);
    options.partial = mode == decode_mode::partial;
    const auto engine = pack::factory::create(coding, options);
    out.bytes = std::make_shared<std::string>(engine->unpack(*response->body, out.report));
    return out;
}

}  // namespace htm
}  // namespace flt
