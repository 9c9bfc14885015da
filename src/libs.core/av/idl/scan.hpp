#pragma once
// The antivirus scanning interface: its identity, procedures and result record, and how their
// arguments travel in local RPC frames. The caller and the service both marshal through here.
//   0 scan_buf  [in] bytes, [in] u32 length (equal to the byte count), [in, out] av_result
//   1 scan_mem  [in] string name, [in, out] av_result
//   2 scan_file [in] string name, [in, out] av_result
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/rpc/codec.hpp"

namespace av::idl {

const platform::rpc::interface_id& interface();

namespace opnum {
inline constexpr std::uint32_t scan_buf = 0;
inline constexpr std::uint32_t scan_mem = 1;
inline constexpr std::uint32_t scan_file = 2;
}  // namespace opnum

enum av_status : std::uint32_t { av_clean = 0, av_infected = 1, av_error = 2 };

inline constexpr std::size_t reason_size = 64;
inline constexpr std::size_t result_size = 4 + reason_size;

// The record as it travels: the status as sent (any number), the reason field whole.
struct av_result {
    std::uint32_t status = av_clean;
    char reason[reason_size] = {};

    // The text up to its first zero byte, never beyond the field.
    std::string_view reason_text() const;
    // Sets the text, cut to 63 bytes; the rest of the field is zero.
    void set_reason(std::string_view text);
};

std::string encode_result(const av_result& result);
// False unless `fixed` is exactly one record.
bool decode_result(std::string_view fixed, av_result& out);

// The [in] arguments of scan_buf in three parts, so that the buffer itself is sent without a copy:
// prefix (the byte count), the buffer, suffix (the length and the record).
struct scan_buf_request {
    std::string prefix;
    std::string suffix;
};
scan_buf_request encode_scan_buf(std::size_t length, const av_result& result = {});

// The service's side: the [in] arguments of a request body. False when they cannot be read, the
// length differs from the byte count, or bytes follow them.
bool decode_scan_buf(std::string_view body, std::string_view& buffer, av_result& result);
bool decode_scan_name(std::string_view body, std::string_view& name, av_result& result);
std::string encode_scan_name(std::string_view name, const av_result& result = {});

}  // namespace av::idl
