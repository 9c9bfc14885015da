#pragma once
// Chunked transfer coding, read strictly so that no two readers frame a body differently: chunk data must be followed by
// CR LF; an empty size line is an error; white space after the size is allowed only before a ";"
// extension; sizes have at most 16 hex digits and every sum is
// overflow-safe; chunk extensions and trailer fields are accepted (checked for syntax) and ignored.
// Decoding ends with the last chunk: bytes after it are beyond the framing and are not taken.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "include.core/records/http_headers.hpp"  // http::protocol_error

namespace http {

struct chunk {
    std::uint64_t size = 0;  // the size read from the chunk's size line
    std::string data;        // exactly `size` bytes

    friend bool operator==(const chunk&, const chunk&) = default;
};

// Limits of the framing that the decoders hold in memory before they can decide.
inline constexpr std::size_t max_chunk_size_line = 4096;      // size line with extensions, without CR LF
inline constexpr std::size_t max_chunk_trailer_section = 65536;  // trailer fields after the last chunk

struct chunks_factory {
    // Appends the complete chunks found at the start of `text` to `list` (which must be empty) and
    // returns the number of bytes they take (the caller drops them before it reads more). A chunk
    // is taken only when its data and the CR LF behind it have arrived; the last chunk (size 0)
    // only when its trailer section and the closing empty line have arrived; after it, decoding
    // stops. Throws http::protocol_error; the list then holds the chunks appended before.
    static std::size_t unchunk(std::string_view text, std::vector<chunk>& list);
};

// True when the list ends with a chunk of size 0; false for an empty list. Throws when a chunk
// other than the last has size 0.
bool verify_chunks(const std::vector<chunk>& list);

// The data of all chunks in order, after the check of verify_chunks.
std::string join_chunks(const std::vector<chunk>& list);

// The size of a size text made of 1 to 16 hexadecimal digits (no extension, no blank).
std::uint64_t parse_chunk_size(std::string_view text);

// Incremental decoder: passes chunk data on as it arrives, never holding a whole chunk.
class chunked_decoder {
public:
    // Decodes from `in`, appending chunk data to `out`; returns the bytes of `in` consumed. Stops
    // when the body has ended (done()); bytes after the end are left unconsumed. Throws
    // http::protocol_error on a framing error, after which the decoder must not be used again.
    std::size_t feed(std::string_view in, std::string& out);

    bool done() const noexcept { return state_ == state::done; }
    std::uint64_t body_size() const noexcept { return total_; }

private:
    enum class state { size_line, data, data_cr, data_lf, trailer, done };
    state state_ = state::size_line;
    std::string line_;            // partial size or trailer line
    std::size_t trailer_bytes_ = 0;
    std::uint64_t remaining_ = 0;
    std::uint64_t total_ = 0;
};

}  // namespace http
