#include "libs.core/av/idl/scan.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace av::idl {

const platform::rpc::interface_id& interface() {
    static const auto id = platform::rpc::interface_id::parse("a7702920-e7b0-49df-b03a-bbe509d02d79", 1, 0);
    return id;
}

std::string_view av_result::reason_text() const {
    const void* zero = std::memchr(reason, 0, reason_size);
    const auto length = zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - reason) : reason_size;
    return std::string_view(reason, length);
}

void av_result::set_reason(std::string_view text) {
    std::memset(reason, 0, reason_size);
    std::memcpy(reason, text.data(), std::min(text.size(), reason_size - 1));
}

std::string encode_result(const av_result& result) {
    std::string out;
    platform::rpc::put_u32(out, result.status);
    out.append(result.reason, reason_size);
    return out;
}

bool decode_result(std::string_view fixed, av_result& out) {
    if (fixed.size() != result_size) return false;
    out.status = platform::rpc::get_u32(fixed.data());
    std::memcpy(out.reason, fixed.data() + 4, reason_size);
    return true;
}

scan_buf_request encode_scan_buf(std::size_t length, const av_result& result) {
    if (length > platform::rpc::max_frame) throw std::length_error("scan_buf buffer is too large");
    scan_buf_request r;
    platform::rpc::put_u32(r.prefix, static_cast<std::uint32_t>(length));
    platform::rpc::put_u32(r.suffix, static_cast<std::uint32_t>(length));
    r.suffix += encode_result(result);
    return r;
}

bool decode_scan_buf(std::string_view body, std::string_view& buffer, av_result& result) {
    platform::rpc::reader in(body);
    std::uint32_t length = 0;
    std::string_view record;
    return in.bytes(buffer) && in.u32(length) && length == buffer.size() && in.record(result_size, record) &&
           in.done() && decode_result(record, result);
}

bool decode_scan_name(std::string_view body, std::string_view& name, av_result& result) {
    platform::rpc::reader in(body);
    std::string_view record;
    return in.string(name) && in.record(result_size, record) && in.done() && decode_result(record, result);
}

std::string encode_scan_name(std::string_view name, const av_result& result) {
    platform::rpc::writer out;
    out.string(name).record(encode_result(result));
    return out.take();
}

}  // namespace av::idl
