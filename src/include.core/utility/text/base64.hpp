#pragma once
// Base64 of RFC 4648: standard alphabet, "=" padding, no line breaks. Decoding takes
// the leading run of alphabet characters and ignores everything from the first other character
// on. Sizes are computed in signed 32-bit arithmetic; inputs too long for them are refused with a
// std::runtime_error whose text never carries the input.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base64 {

std::string encode(const std::vector<std::uint8_t>& bytes);
std::string encode(std::string_view bytes);
std::vector<std::uint8_t> decode(std::string_view text);
// decode() as a byte string.
std::string decode_to_string(std::string_view text);
// Strict decoding for credentials: only the alphabet, the length a multiple of 4, at most two "="
// and only at the end, unused bits of the last character zero. Anything else gives no value, so a
// text has one spelling per byte string and nothing can ride behind it.
std::optional<std::string> decode_strict(std::string_view text);
// Decoding for JSON APIs that mix the forms: the standard or the URL-safe alphabet, "=" padding
// optional. False on any other character (`out` then holds what came before it) and on a length
// that no byte string encodes to.
bool decode_any_alphabet(std::string_view text, std::string& out);

namespace detail {
// Output length of encoding n bytes, false when it does not fit a signed 32-bit value.
bool encoded_length(std::size_t n, std::int32_t& out) noexcept;
// Byte count of decoding a run of n alphabet characters, false when n does not fit 32 bits.
bool decoded_length(std::size_t n, std::int32_t& out) noexcept;
}  // namespace detail

}  // namespace base64
