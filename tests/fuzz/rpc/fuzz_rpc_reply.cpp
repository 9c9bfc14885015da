// The RPC frame decoders over arbitrary bytes: a reply as the caller reads it (head, then the antivirus
// result record), and the same bytes as a request with its scan arguments, as a server reads them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "libs.core/av/idl/scan.hpp"
#include "platform/rpc/codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    namespace rpc = platform::rpc;

    rpc::reply_head reply;
    if (rpc::decode_reply_head(bytes, reply, 1024 * 1024) == rpc::frame_error::none) {
        const auto body = bytes.substr(rpc::reply_head_size);
        if (body.size() >= reply.body_length) {
            av::idl::av_result r;
            if (av::idl::decode_result(body.substr(0, reply.body_length), r)) {
                const auto text = r.reason_text();
                if (text.size() > av::idl::reason_size) __builtin_trap();
            }
        }
    }

    rpc::request_head request;
    if (rpc::decode_request_head(bytes, request) == rpc::frame_error::none) {
        const auto body = bytes.substr(rpc::request_head_size);
        std::string_view buffer;
        av::idl::av_result r;
        if (av::idl::decode_scan_buf(body, buffer, r) && buffer.size() > body.size()) __builtin_trap();
        std::string_view name;
        if (av::idl::decode_scan_name(body, name, r) && name.find('\0') != std::string_view::npos) __builtin_trap();
    }
    return 0;
}
