#include "libs.core/flt/body_format.hpp"

#include "libs.core/protocol/content.hpp"

namespace flt {

body_format read_body_format(const std::shared_ptr<br::response>& response) {
    body_format out;
    if (!response) return out;
    auto [media, charset] = http::get_content_type(response->headers);
    out.media_type = std::move(media);
    out.charset = std::move(charset);
    if (const auto* coding = response->headers.find("Content-Encoding"))
        out.content_encoding = http::detail::to_lower(http::detail::trim(*coding));
    return out;
}

}  // namespace flt
