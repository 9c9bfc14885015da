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
    // The URLs as a server that decodes before it routes reads them (matching_url); empty where that
    // is the URL itself. Filters block on either form; an exclusion must hold for both.
    std::string match_url;
    std::string inner_match_url;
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

// The canonical URL as servers that decode a path before they route it read it: "\" (in the
// canonical URL "%5C") and "%2F" read as "/", ";" parameters dropped from each path segment, then dot
// segments removed again and runs of "/" written as one; the query is left alone. Empty when that is
// the URL itself. For matching only: the request goes on as the canonical view gives it.
std::string matching_url(std::string_view canonical);

// How a rule text written against URLs reads.
enum class rule_syntax {
    literal,  // the bytes stand for themselves (EasyList patterns keep their "*", "^" and "|" marks)
    regex,    // an RE2 expression
};

struct canonical_rule {
    std::string text;  // the rule in the canonical URL's form
    std::string dead;  // why no canonical URL can match it; empty when one may
};

// A rule text put in the canonical URL's form, so that it matches the spellings it was written for:
// escapes of unreserved characters decoded ("%7E" is "~"; in a regular expression "%2E" is "\."), the
// hex digits of other escapes in upper case; in a literal rule the bytes a URL never holds raw (space,
// controls, non-ASCII, '"', "<", ">", "\", "`", "{", "}") escaped as the canonical URL escapes them.
// Inside a character class an escape is left as written, and so is one whose last digit a repetition
// applies to; `dead` says so when such an escape, or a "%" that starts no escape, leaves a rule that
// no canonical URL can match. Every loader of a rule matched against the canonical URL goes through
// this one function.
canonical_rule canonical_rule_text(std::string_view rule, rule_syntax syntax, bool case_sensitive);

// The request's canonical view. It is a function of the request line, the Host field and the tunnel
// the request came through alone, so the request keeps the one built for those: the session asks for
// it when the head is read and every filter after that gets the same view (a filter that rewrites the
// target, as safe search does, gets the view of the new target). A request made without the session
// gets its view at the first call.
std::shared_ptr<const canonical_view> request_view(const br::request& request);

}  // namespace http
