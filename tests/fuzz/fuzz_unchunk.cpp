// Chunked bodies: chunks_factory::unchunk against the incremental decoder, fed in pieces.
// Both must refuse the same inputs, end at the same byte and give the same data.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "libs.core/protocol/chunks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t step = 1 + data[0] % 16;  // the decoder's piece size
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

    std::vector<http::chunk> list;
    bool unchunk_failed = false;
    std::size_t taken = 0;
    try {
        taken = http::chunks_factory::unchunk(text, list);
    } catch (const http::protocol_error&) {
        unchunk_failed = true;
    }

    http::chunked_decoder decoder;
    std::string out;
    bool decoder_failed = false;
    std::size_t consumed = 0;
    try {
        while (consumed < text.size() && !decoder.done()) {
            const auto piece = text.substr(consumed, step);
            const auto n = decoder.feed(piece, out);
            consumed += n;
            if (n < piece.size() && !decoder.done()) __builtin_trap();  // stops early only at the end
        }
    } catch (const http::protocol_error&) {
        decoder_failed = true;
    }

    if (unchunk_failed != decoder_failed) __builtin_trap();
    if (unchunk_failed) return 0;
    if (taken > text.size()) __builtin_trap();
    bool complete = false;
    std::string joined;
    try {
        complete = http::verify_chunks(list);
        joined = http::join_chunks(list);
    } catch (const http::protocol_error&) {
        __builtin_trap();  // unchunk never appends an inner zero-size chunk
    }
    if (complete != decoder.done()) __builtin_trap();
    if (complete) {
        if (taken != consumed || joined != out || decoder.body_size() != out.size()) __builtin_trap();
    } else if (out.compare(0, joined.size(), joined) != 0) {
        __builtin_trap();  // the decoder has passed on at least the complete chunks
    }
    for (const auto& c : list)
        if (c.size != c.data.size()) __builtin_trap();
    return 0;
}
