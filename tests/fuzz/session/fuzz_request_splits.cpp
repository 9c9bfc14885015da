// The session's request-head reader: the received bytes arrive in pieces cut at chosen points, are
// gathered as the waiting state gathers them, and the head is split off and parsed as the parsing state
// does. Invariants: where the head ends and whether it is too large do not depend on how the bytes
// were cut; a head taken so parses to a record with nothing left over.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs.core/protocol/factory.hpp"
#include "libs.core/protocol/protocol.hpp"
#include "libs/network_session/limits.hpp"
#include "libs/network_session/messages.hpp"

namespace {

enum class outcome { waiting, too_large, complete };

struct decision {
    outcome what = outcome::waiting;
    std::size_t head = 0;
};

// The waiting state's rule, applied to everything received so far.
decision judge(std::string_view received, std::size_t max) {
    const auto extent = network::find_request_head(received);
    if (extent.size > max) return {outcome::too_large, extent.size};
    if (extent.complete) return {outcome::complete, extent.size};
    return {outcome::waiting, extent.size};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // Byte 0: the connection style (bit 0) and how many cut lengths follow (bits 1-4); each cut
    // length is one byte; the rest is what the browser sends. A small head limit now and then lets
    // the size rule be reached with short inputs.
    const bool proxy = (data[0] & 1) == 0;
    std::size_t cuts = (data[0] >> 1) & 0x0f;
    const std::size_t max = (data[0] & 0x20) ? 64 : network::session_limits::request_head_max;
    std::size_t pos = 1;
    std::vector<std::size_t> lengths;
    while (cuts-- > 0 && pos < size) lengths.push_back(data[pos++]);
    const std::string_view text(reinterpret_cast<const char*>(data) + pos, size - pos);

    // Gather piece by piece, deciding after each piece as the session does after each read.
    std::string accumulated;
    std::size_t offset = 0;
    std::size_t piece = 0;
    decision step;
    while (offset < text.size()) {
        std::size_t n = piece < lengths.size() ? lengths[piece] : text.size() - offset;
        ++piece;
        if (n == 0) continue;  // an empty read gathers nothing
        if (n > text.size() - offset) n = text.size() - offset;
        accumulated.append(text.substr(offset, n));
        offset += n;
        step = judge(accumulated, max);
        if (step.what != outcome::waiting) break;
    }

    // The same bytes in one piece reach the same decision about the head.
    const decision whole = judge(text, max);
    if (step.what == outcome::waiting) {
        if (whole.what != outcome::waiting) __builtin_trap();
        return 0;
    }
    if (whole.what != step.what) __builtin_trap();
    if (step.what == outcome::complete && whole.head != step.head) __builtin_trap();
    if (step.what == outcome::too_large) return 0;

    const std::string head = accumulated.substr(0, step.head);
    if (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) __builtin_trap();
    auto request = std::make_shared<br::request>();
    try {
        http::factory::construct_request(head, proxy ? br::proxy_style : br::origin_style, request);
    } catch (const std::exception&) {
        return 0;
    }
    // The head ends at its first blank line: nothing of it is left over as body bytes.
    if (!request->extra || !request->extra->empty()) __builtin_trap();
    try {
        if (proxy)
            network::validate_proxy_request(*request);
        else
            network::validate_origin_request(*request);
        const auto body = network::body_present(*request);
        if (body.kind == network::body_kind::fixed_body &&
            network::find_header(request->headers, "Content-Length").empty())
            __builtin_trap();
    } catch (const std::exception&) {
    }
    return 0;
}
