// The scanning service's reading of a request over arbitrary bytes: the frame head as its endpoint
// reads it, then the arguments as the procedures' dispatcher reads them, with no scanner in place (so
// nothing is scanned). Every call must end in one of the server's statuses, with exactly one result
// record on success.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

#include "libs.core/av/server/server.hpp"
#include "platform/rpc/codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace rpc = platform::rpc;
    static const bool quiet = (spdlog::set_level(spdlog::level::off), true);
    (void)quiet;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    rpc::request_head head;
    if (rpc::decode_request_head(bytes, head) != rpc::frame_error::none) return 0;
    auto body = bytes.substr(rpc::request_head_size);
    if (body.size() > head.body_length) body = body.substr(0, head.body_length);
    std::string reply;
    const auto status = av::dispatch(head.opnum, body, reply);
    if (status == rpc::status::ok) {
        av::idl::av_result r;
        if (!av::idl::decode_result(reply, r) || r.status > av::idl::av_error) __builtin_trap();
    } else if (status != rpc::status::unknown_operation && status != rpc::status::bad_arguments) {
        __builtin_trap();
    }
    return 0;
}
