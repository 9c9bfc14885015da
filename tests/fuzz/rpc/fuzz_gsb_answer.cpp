// The safe-browsing answer reader over arbitrary bytes as received from the service: the status line,
// the header lines, the content check and the JSON body. Failures raise std::runtime_error only.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "libs.core/gsb/checker.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    try {
        const auto answer = gsb::read_answer(bytes);
        (void)gsb::describe_threats(answer.threats);
    } catch (const std::runtime_error&) {
    }
    try {
        (void)gsb::read_answer_body(bytes);
    } catch (const std::runtime_error&) {
    }
    return 0;
}
