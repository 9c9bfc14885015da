#pragma once
// One evaluation's reading of the transaction. Each subject the acls test (host, URL, method, port,
// media types, the client and destination addresses) is worked out once, when an acl first asks for
// it, and every acl's answer is kept, so an acl named by many rules is matched once per evaluation.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "include.core/records/request.hpp"
#include "include.core/utility/ip/ip.hpp"
#include "libs.core/adv/context.hpp"

namespace adv {

class acl;
class pattern_groups;

// A parsed address text: IPv4 when it is a dotted quad, else IPv6 (with its zone), else nothing.
struct address {
    enum class family : std::uint8_t { none, v4, v6 } kind = family::none;
    utility::ip::address_v4 v4;
    utility::ip::address_v6 v6;
};
address parse_address(std::string_view text);

// The one address parser (its patterns are compiled once and only read afterwards).
const utility::ip::parser& address_parser();

class transaction {
public:
    // `slots`: how many acls of the engine may keep their answers here; `groups`: the engine's pattern
    // acls that are matched together. The arguments must outlive the transaction.
    transaction(const std::shared_ptr<br::request>& request, const std::shared_ptr<br::response>& response,
                const context& ctx, std::size_t slots = 0, const pattern_groups* groups = nullptr);

    const std::shared_ptr<br::request>& request() const { return request_; }
    const std::shared_ptr<br::response>& response() const { return response_; }
    const adv::context& ctx() const { return ctx_; }

    // The host the request names (the CONNECT host inside an intercepted tunnel), lower case.
    std::string_view host();
    // The canonical URL (its decoded form when the context asks for it).
    std::string_view url();
    // The method in lower case.
    std::string_view method();
    // The first value of a request header, or empty.
    std::string_view request_header(std::string_view name) const;
    // Media types of the Content-Type of the request and of the response, lower case.
    std::string_view request_media_type();
    std::string_view response_media_type();
    // The port the request goes to, when it has one that reads as a number. Throws http::protocol_error
    // for a request whose style is not set.
    std::optional<std::uint32_t> port();
    const address& client();
    const std::vector<address>& destinations();

    // Whether the acl holds, asked of the acl only the first time in this evaluation.
    bool holds(const acl& a);

private:
    const std::shared_ptr<br::request>& request_;
    const std::shared_ptr<br::response>& response_;
    const adv::context& ctx_;

    std::optional<std::string> host_, url_, method_, request_media_, response_media_;
    std::optional<std::optional<std::uint32_t>> port_;
    std::optional<address> client_;
    std::optional<std::vector<address>> destinations_;
    // Per slot: -1 not asked yet, else 0 or 1. Most engines fit the inline part.
    std::array<std::int8_t, 128> inline_answers_;
    std::vector<std::int8_t> more_answers_;
    std::int8_t* answers_;
    std::size_t slots_;
    const pattern_groups* groups_;
};

}  // namespace adv
