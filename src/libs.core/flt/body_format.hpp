#pragma once
// How a response body is framed for the filters that read it: media type, charset and content coding.
#include <memory>
#include <string>

#include "include.core/records/request.hpp"

namespace flt {

struct body_format {
    std::string media_type;        // trimmed, lower case; empty without Content-Type
    std::string charset;           // the Content-Type charset parameter, trimmed
    std::string content_encoding;  // Content-Encoding trimmed and lower-cased; empty when absent
};

// Empty texts for a null response.
body_format read_body_format(const std::shared_ptr<br::response>& response);

}  // namespace flt
