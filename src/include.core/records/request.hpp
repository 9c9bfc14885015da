#pragma once
// br::request and br::response: parsed HTTP heads plus what the session learns about them
// (the parsed head with the fields the session, the policies and the filters add). Records are held by std::shared_ptr and filled in place by http::factory
// (src/libs.core/protocol/factory.hpp).
//
// `extra` holds the bytes that followed the head in the text given to the factory (null before the
// factory ran). `body` is the body data: the request factory sets it to a new empty string, the
// response factory to a new string holding the same bytes as `extra` (two separate strings, so a
// change of one never shows in the other).
#include <cstdint>
#include <memory>
#include <string>

#include "include.core/records/http_headers.hpp"
#include "include.core/records/verdict.hpp"

namespace http { struct canonical_view; }

namespace br {

// Request and flow styles.
inline constexpr std::int32_t style_unset = 0;
inline constexpr std::int32_t proxy_style = 1;   // addressed to the proxy: absolute URL or CONNECT
inline constexpr std::int32_t origin_style = 2;  // read inside an intercepted tunnel

struct request {
    http::headers headers;                // header fields in arrival order
    std::shared_ptr<std::string> extra;   // bytes after the head (factory); null before it ran
    std::string raw;                      // the head as received, through the closing CR LF CR LF
    std::int32_t style = style_unset;     // 0 unset, 1 proxy style, 2 origin style
    std::string method;                   // request line, word 1, as sent
    std::string url;                      // request line, word 2: the request target as sent
    std::string version;                  // request line, word 3, as sent
    std::int64_t categories = 0;          // category mask detected for the request
    std::string app;                      // detected application
    std::uint32_t excludes = 0;           // br::exclude_flags of the request phase
    // The filter bit of `excludes` comes from a bypass grant alone: only the filters whose blocks may
    // be bypassed stand down, the others still judge the request and its response.
    bool bypass_grant = false;
    br::verdict verdict;                    // the session's decision (not blocked, filter 23 when new)
    std::string policy;                   // policy that handled the request
    std::string reason;                   // why that policy was chosen
    std::shared_ptr<std::string> body;    // body data; the factory sets a new empty string
    // Inside an intercepted tunnel: the CONNECT host (canonical form), which the policy and the
    // filters judge instead of the inner Host. Empty outside tunnels.
    std::string tunnel_host;
    std::string tunnel_port;  // the CONNECT port as text, empty outside tunnels
    // The request's canonical reading (http::request_view), made when the head is read and made again
    // only when what it is made from (request line, Host, tunnel) changes, as a rewrite of the target
    // does. `view_source` is that text.
    mutable std::shared_ptr<const http::canonical_view> view;
    mutable std::string view_source;
};

struct response {
    http::headers headers;                // header fields in arrival order
    std::shared_ptr<std::string> extra;   // bytes after the head (factory); null before it ran
    std::string raw;                      // the head as received, through the closing CR LF CR LF
    std::string version;                  // status line, word 1
    std::int32_t code = 0;                // status code (100..999 once parsed)
    std::string code_str;                 // reason phrase; "NotSpecified" when the line has none
    std::uint32_t excludes = 0;           // br::exclude_flags of the response phase
    br::verdict verdict;                    // the decision of the response filters
    std::string policy;                   // written by the runtime policy
    std::string reason;                   // written by the runtime policy
    std::shared_ptr<std::string> body;    // body data; the factory sets a copy of `extra`
    std::uint64_t buffer_limit = 0;       // body bytes the response filters want buffered; 0 not set
    bool body_cut = false;                // `body` is only the start of the body: the rest is pumped
    bool made_by_proxy = false;           // set for responses the proxy built itself
};

}  // namespace br
