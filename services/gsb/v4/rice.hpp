#pragma once
// Golomb-Rice decoding of the compressed list updates: a first value, then deltas, each a unary
// quotient (one-bits closed by a zero bit) followed by `k` remainder bits, the bits taken from each
// byte's least significant end.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace gsb::v4 {

// first_value followed by num_entries decoded values (each the previous plus its delta). False with the
// reason when the data is short, a value leaves the 32-bit range or the parameters are out of range.
[[nodiscard]] bool rice_decode(std::int64_t first_value, int rice_parameter, std::int64_t num_entries, std::string_view data,
                 std::vector<std::uint32_t>& out, std::string& why);

}  // namespace gsb::v4
