#pragma once
// How a response body is framed for the filters that read it: media type, charset and content coding,
// and the body those filters read, with its content coding undone.
#include <cstdint>
#include <memory>
#include <string>

#include "include.core/records/request.hpp"
#include "libs.core/pack/pack.hpp"

namespace flt {

struct body_format {
    std::string media_type;        // trimmed, lower case; empty without Content-Type
    std::string charset;           // the Content-Type charset parameter, trimmed
    std::string content_encoding;  // Content-Encoding trimmed and lower-cased; empty when absent
};

// Empty texts for a null response.
body_format read_body_format(const std::shared_ptr<br::response>& response);

}  // namespace flt

namespace flt::htm {

// No body is ever decoded past this many bytes, whatever limit a policy gives.
inline constexpr std::uint64_t max_decoded_body = 32ull << 20;

// The most working memory a scan of a held body takes, as a multiple of the bytes the body decodes
// to: the parser's UTF-16 copy, the page text and its lower-cased copy, a rewritten page. The session
// counts it beside each held byte in the buffering budget, so many large pages at once stay bounded.
inline constexpr std::uint64_t working_memory_factor = 6;

struct decoded_body {
    // Null when the response has no body or an empty one; the response's own body (shared, not
    // copied) when its Content-Encoding is none of gzip, br and deflate.
    std::shared_ptr<std::string> bytes;
    // How the unpacking ended (cut at the limit, input left behind the stream); all clear when
    // nothing was unpacked.
    pack::unpack_report report;
};

enum class decode_mode {
    whole,    // a damaged or truncated stream throws the unpacking engine's error
    partial,  // a damaged or truncated stream gives what decoded before the damage
};

// The buffered body with its content coding undone when the first Content-Encoding, trimmed and
// ASCII-lower-cased, is exactly "gzip", "br" or "deflate". Unpacking stops in the first step that
// takes the output past `limit` (held at max_decoded_body), so a longer body comes back cut just
// past it. Readers that only look at the text decode partially, so a body buffered only in part
// still gives its decoded prefix.
decoded_body decode_body(std::uint64_t limit, const std::shared_ptr<br::response>& response,
                         decode_mode mode = decode_mode::whole);

}  // namespace flt::htm
