#pragma once
// The one canonical reading of a request that every filter and exclusion decides on.
//
// A browser must not get past a URL filter by spelling its request another way than the origin reads
// it ("/%73ecret", "/./secret", "/z/../secret", "//secret", "HTTP://Host.:80/"). So the URL the
// filters match is made here and nowhere else:
//   scheme in lower case, no user information, the canonical host (http::canonical_host), the port
//   only when it is not the scheme's default, then the path and query with percent-encoded unreserved
//   characters decoded, the hex digits of other escapes in upper case and dot segments removed; in
//   the path a run of "/" counts as one.
// The origin gets the same normalised path and query (its runs of "/" kept as sent), so what was
// judged is what is fetched.
#include <memory>
#include <string>
#include <string_view>

#include "include.core/records/request.hpp"

namespace http {

// The request as the filters and exclusions read it: one canonical host and URL, and inside an
// intercepted tunnel whose inner Host names another host, that host's pair beside it. The access log
// and the pages keep the request as the browser sent it.
struct canonical_view {
    std::string host;        // canonical host; the CONNECT host inside an intercepted tunnel
    std::string port;        // the port as a number text; empty when the request names none
    std::string url;         // canonical URL for matching: "scheme://host[:port]" + path and query
    std::string inner_host;  // inside a tunnel: the inner Host when it names another host, else empty
    std::string inner_port;  // that Host's port as written, empty when it has none
    std::string inner_url;   // `url` with inner_host in place of host; empty when inner_host is
};

// The path and query of an origin-form target normalised as above, runs of "/" kept; the fragment
// is dropped. Bytes a target may not hold are percent-encoded. A target that does not begin with "/"
// ("*") comes back as it is.
std::string normalised_target(std::string_view target);

// The target with every run of "/" in its path written as one "/" (the query is left alone).
std::string collapsed_target(std::string_view normalised);

// "scheme://host[:port]" + collapsed_target(normalised_target(target)); an empty target adds nothing.
// `host` is canonical; the port is dropped when it is the scheme's default (http 80, https 443, ftp 21).
std::string canonical_url(std::string_view scheme, std::string_view host, std::string_view port,
                          std::string_view target);

// The request's canonical view. It is a function of the request line, the Host field and the tunnel
// the request came through alone, so the request keeps the one built for those: the session asks for
// it when the head is read and every filter after that gets the same view (a filter that rewrites the
// target, as safe search does, gets the view of the new target). A request made without the session
// gets its view at the first call.
std::shared_ptr<const canonical_view> request_view(const br::request& request);

}  // namespace http
