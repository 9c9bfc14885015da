#pragma once
// The protocol filter (filter_proto): the policy's destination block lists in the request phase
// (host names and patterns, URL and User-Agent patterns, a numeric host), then domain fronting,
// numeric hosts and the allowed ports; in the endpoint phase the address lists against every resolved
// address. It always runs: the port rule holds for every policy.
#include <memory>
#include <string>
#include <utility>

#include "include.core/flt/rules.hpp"
#include "include.core/utility/ip/ip.hpp"
#include "libs.core/flt/filter.hpp"

namespace httpb {
class iengine;
}

namespace http {

// Host and port texts as the URL parser gives them: the port as written, empty when absent.
struct host_port {
    std::string host;
    std::string port;
    std::string scheme;  // of the URL that was parsed; lets callers apply the default port
};

// The pair the Host header names (both empty without one); http::protocol_error when it does not parse.
host_port get_host_from_header(const br::request& request);
// The pair the URL of a proxy-style request names (both empty for origin style); http::protocol_error
// when it does not parse.
host_port get_host_from_url(const br::request& request);

}  // namespace http

namespace flt::proto {

// A textual IPv6 address, brackets allowed, optionally with a numeric zone.
bool is_ipv6_text(std::string_view text);

class filter0 final : public base_filter<filter0> {
public:
    explicit filter0(const rule& r);

    verdict check_request(const std::shared_ptr<flt::engines>& engines, const scan_context& context,
                          const std::shared_ptr<br::request>& request) const override;
    verdict check_endpoints(const std::shared_ptr<flt::engines>& engines, const scan_context& context,
                            const std::shared_ptr<br::request>& request,
                            const std::vector<std::string>& addresses) const override;

private:
    verdict check_destination(const std::shared_ptr<br::request>& request) const;
    verdict check_protocol(const br::request& request) const;
    bool is_numeric(std::string_view host) const;

    std::shared_ptr<httpb::iengine> engine_;
    utility::ip::parser parser_;
    const rule rule_;
};

// Throws the engine's error for a rule it cannot build.
std::shared_ptr<filter0> factory(const rule& r);

}  // namespace flt::proto
