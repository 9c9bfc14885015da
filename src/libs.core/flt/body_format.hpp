#pragma once
// How a response body is framed for the filters that read it: media type, charset and content
// codings, and the body those filters read, with its content codings undone. Every body filter reads
// a response through here, so none of them sees a body another way than the others do.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "include.core/records/http_headers.hpp"
#include "include.core/records/request.hpp"
#include "libs.core/pack/pack.hpp"

namespace flt {

// A body coded more often than this is not undone: no real server stacks codings deeper, and each
// one undone costs a pass over the body.
inline constexpr std::size_t max_content_codings = 3;

// The codings a body filter can undo, as a forwarded request's Accept-Encoding offers them.
inline constexpr std::string_view decodable_codings = "gzip, deflate, br, zstd";

struct content_codings {
    // Applied in this order: the last was applied last and is undone first. "identity" is left out
    // and "x-gzip" reads as "gzip".
    std::vector<std::string> applied;
    // The coding the body cannot be undone past: one this reader does not know, or the first beyond
    // max_content_codings counted from the last applied. Empty when every coding can be undone.
    std::string unscannable;

    bool scannable() const { return unscannable.empty(); }
};

// Every Content-Encoding field line, joined into one list (lower-cased, empty members dropped).
content_codings read_content_codings(const http::headers& headers);

// A forwarded request's Accept-Encoding keeps only the codings the body filters can undo (and
// "identity"), in its own order and with its weights; one that keeps none asks for "identity". A
// request without the field stays without it. Available-Dictionary goes: a body coded against a
// dictionary could not be read.
void narrow_accepted_codings(http::headers& headers);

struct body_format {
    std::string media_type;  // the MIME type's essence, lower case; sniffed from the body without one
    std::string charset;     // its charset parameter, lower case; empty without one
    content_codings codings;
    // No Content-Type value parses and no body is held yet: the type is known only once the body's
    // start can be sniffed, and may then turn out to be HTML or plain text.
    bool awaiting_sniff = false;
};

// The media type the Content-Type values give, as the Fetch standard extracts one: the last value that
// parses wins, a charset carried over from an earlier value of the same type. False when none parses.
bool extract_media_type(const http::headers& headers, std::string& essence, std::string& charset);

// What the MIME sniffing rules make of a body that came without a type, for HTML and plain text:
// "text/html", "text/xml", "application/pdf", "application/postscript", "text/plain", or
// "application/octet-stream". Reads at most the first 1 445 bytes.
std::string sniff_media_type(std::string_view body);
inline constexpr std::size_t sniff_length = 1445;

// Empty texts for a null response. A response without a type that holds a body (decoded as the
// filters read it) gets the sniffed type.
body_format read_body_format(const std::shared_ptr<br::response>& response);

// Whether a filter that wants bodies whose type passes `wanted` wants this response's body: for a
// response still to be sniffed, when the sniffing could give HTML or plain text that passes.
template <typename Predicate>
bool may_want_body(const body_format& format, Predicate wanted) {
    if (!format.awaiting_sniff) return wanted(std::string_view(format.media_type));
    return wanted(std::string_view("text/html")) || wanted(std::string_view("text/plain"));
}

// A partial answer (206, or one with Content-Range) that still holds the whole body from its first
// byte: "Content-Range: bytes 0-<n-1>/<n>".
bool partial_answer(const br::response& response);
bool whole_from_first_byte(const br::response& response);

// The bytes a Content-Range value says a body holds: "bytes <first>-<last>/<length>", the length "*"
// when the sender does not know it. False for any other value ("bytes */<length>" included).
struct byte_range {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::uint64_t length = 0;  // the whole file's; meaningful when length_known
    bool length_known = false;

    bool whole_file() const { return length_known && first == 0 && last + 1 == length; }
};
bool read_content_range(std::string_view value, byte_range& out);

// The boundary parameter of the Content-Type value the media type was taken from; false without one.
bool extract_boundary(const http::headers& headers, std::string& boundary);

// The verdict a body filter gives a body it wanted but cannot read: its own code, param1
// "unscannable_content_coding", param2 the coding.
struct verdict;
verdict unscannable_verdict(std::uint32_t filter, const content_codings& codings);

}  // namespace flt

namespace flt::htm {

// No body is ever decoded past this many bytes, whatever limit a policy gives.
inline constexpr std::uint64_t max_decoded_body = 32ull << 20;

// The most working memory a scan of a held body takes, as a multiple of the bytes the body decodes
// to: the parser's UTF-16 copy, the page text and its lower-cased copy, a rewritten page. The session
// counts it beside each held byte in the buffering budget, so many large pages at once stay bounded.
inline constexpr std::uint64_t working_memory_factor = 6;

struct decoded_body {
    // Null when the response has no body or an empty one, or when its codings cannot be undone; the
    // response's own body (shared, not copied) when it has no coding.
    std::shared_ptr<std::string> bytes;
    // How the unpacking ended (cut at the limit, input left behind a stream); all clear when nothing
    // was unpacked.
    pack::unpack_report report;
    // The coding that could not be undone (bytes is then null); empty otherwise.
    std::string unscannable;
};

enum class decode_mode {
    whole,    // a damaged or truncated stream throws the unpacking engine's error
    partial,  // a damaged or truncated stream gives what decoded before the damage
};

// The buffered body with its content codings undone, the last applied first. Unpacking stops in the
// first step that takes the output past `limit` (held at max_decoded_body), so a longer body comes
// back cut just past it. Readers that only look at the text decode partially, so a body buffered only
// in part still gives its decoded prefix.
decoded_body decode_body(std::uint64_t limit, const std::shared_ptr<br::response>& response,
                         decode_mode mode = decode_mode::whole);
// The same for a body and the codings it was read with.
decoded_body decode_body(std::uint64_t limit, const std::shared_ptr<std::string>& body,
                         const content_codings& codings, decode_mode mode);

}  // namespace flt::htm
