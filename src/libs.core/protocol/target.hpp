#pragma once
// Request targets and URLs: the host a request names, its full URL, the origin a
// proxy-style request goes to, and the proxy's one URL parser (on Boost.URL).
//
// Rules that keep filtering and forwarding on one reading of the request:
// - Authorities are parsed bracket-aware: "[2001:db8::1]:443" gives host "2001:db8::1", port "443".
// - Filtering and forwarding use one host: for an absolute-form request http::get_host gives the
//   host of the URL (as parsed by http::uri_factory::parse), the same host the origin target uses.
// - Scheme comparisons ignore ASCII case ("HTTPS://x/" has port 443).
// - http::get_full_url of a relative URL: "http://" for proxy style, "https://" for origin style,
//   "http://" when the style is unset; it never throws.
// - The origin-form target is the parser's encoded path and query (`http::uri::target`).
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "include.core/records/request.hpp"

namespace network {

// The origin of a proxy-style request; the port stays text.
struct target {
    std::string host;
    std::string port;

    friend bool operator==(const target&, const target&) = default;
};

}  // namespace network

namespace http {

// RFC 3986 character classes, shared by the target parser and the canonical URL.
constexpr bool is_unreserved(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

constexpr bool is_sub_delim(char c) noexcept {
    switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
    case ';': case '=':
        return true;
    default:
        return false;
    }
}


// A parsed absolute URL: its eight texts, then the origin-form request target.
struct uri {
    std::string scheme;    // as written, without ":"
    std::string user;      // user of the authority (no password), percent-decoded
    std::string host;      // percent-decoded; an IPv6 literal keeps its brackets
    std::string port;      // digits as written; empty when absent or when ":" has no digits
    std::string path;      // percent-decoded
    std::string query;     // without "?", percent-decoded ("+" stays "+")
    std::string fragment;  // without "#", percent-decoded
    std::string url;       // the whole text given to the parser
    // Origin-form target: the encoded path ("/" when empty) and, when the URL has a query, "?" and
    // the encoded query; never the fragment. When only a shortened form of the URL parsed, the text
    // after the authority is used with every byte the grammar refuses percent-encoded.
    std::string target;

    friend bool operator==(const uri&, const uri&) = default;
};

struct uri_factory {
    // True and `out` filled, or false and `out` untouched. Refuses (false) a text without "://",
    // and a URL whose decoded host holds a control character, a blank or one of % / \ ? # @ [ ] :
    // (a NUL in the host would make the resolver and the filters see different hosts).
    static bool parse(std::string_view url, uri& out);
    // parse()'s reading without a copy of it: null where parse() is false. It stays valid until this
    // thread reads another URL.
    static const uri* remembered(std::string_view url);
};

// True when the method is "CONNECT" (methods are case-sensitive); false for a null request.
bool is_connect(const std::shared_ptr<br::request>& request);
bool is_connect(const br::request& request);

// True when the text begins, ignoring ASCII case, with http://, https://, ftp:// or cache_object://.
bool is_absolute_url(std::string_view url);

// The host the request names, without port and brackets; may be empty; never throws.
// CONNECT: the target's host (the Host field's when that is empty). Absolute URL: the URL's host as
// parse_url_authority reads it (the Host field's when the URL gives none or cannot be read that way).
// Otherwise the Host field's host. In the canonical form of canonical_host; a host that form refuses
// comes back ASCII-lower-cased.
std::string get_host(const std::shared_ptr<br::request>& request);
std::string get_host(const br::request& request);

// The absolute URL of the request for filtering and logging; empty for a null request.
std::string get_full_url(const std::shared_ptr<br::request>& request);

// True for proxy style, false for origin style; http::protocol_error when unset or null.
bool is_proxy_request(const std::shared_ptr<br::request>& request);

// The origin of a proxy-style request (http::protocol_error on refusal).
network::target get_target_from_request(const std::shared_ptr<br::request>& request);
network::target parse_as_normal_proxy_request(const std::shared_ptr<br::request>& request);
network::target parse_as_proxy_tunnel(const std::shared_ptr<br::request>& request);

// Splits host[:port] strictly: host is a bracketed IPv6 address (returned without brackets), an
// IPv4 address or a registered name (RFC 3986 reg-name characters); port is digits (possibly
// empty). No user information. False when the text is not of that form.
bool split_authority(std::string_view authority, std::string& host, std::string& port);
// The same into views of `authority`.
bool split_authority(std::string_view authority, std::string_view& host, std::string_view& port);

// The host of host[:port] as get_host takes it: a bracketed IPv6 address without brackets (empty
// when the bracket is not closed), otherwise the text before the first ":". Never fails.
std::string authority_host(std::string_view authority);

// host, or [host] when it holds a ":" (an IPv6 address); then ":" and the port when not empty.
std::string format_authority(std::string_view host, std::string_view port = {});

// A port text that is 1 to 5 digits with a value from 1 to 65535.
bool valid_port(std::string_view port);

// The one spelling of a host that every decision compares (filters, exclusions, decryption targets,
// the origin connection, the forwarded Host): ASCII lower case, one trailing dot removed, an IPv4
// literal in any form a browser's URL parser reads ("127.1", "2130706433", "0x7f000001",
// "0177.0.0.1") as dotted decimal, an IPv4-mapped IPv6 address as that IPv4 address, other IPv6
// addresses in RFC 5952 form without brackets. `host` is a registered name (letters, digits, "-", "_",
// "."; no empty label), an IPv4 literal, or an IPv6 address with or without brackets (no zone). False,
// `out` untouched, for anything else: percent-encoding, other bytes, and a name whose last label is a
// number but that is no IPv4 address ("1.2.3.256", "a.0x1"), which resolvers would read otherwise,
// and a name longer than 253 bytes or with a label longer than 63.
bool canonical_host(std::string_view host, std::string& out);

// The authority of an absolute URL, read strictly: "scheme://[userinfo@]host[:port]" followed by "/",
// "?", "#" or the end. userinfo holds RFC 3986 userinfo characters only; host is canonical (see
// canonical_host); port is empty or 1..65535 (an empty port after ":" is the default port). False for
// anything else, or a text without "://".
struct url_authority {
    std::string scheme;    // as written
    std::string userinfo;  // as written, without "@"
    std::string host;      // canonical
    std::string port;      // digits as written; may be empty
};
bool parse_url_authority(std::string_view url, url_authority& out);

// A CONNECT target "host:port" read strictly: host as canonical_host takes it (an IPv6 address in
// brackets), port 1..65535. `host` comes back canonical.
bool parse_connect_authority(std::string_view authority, std::string& host, std::string& port);

// The text with the password of every URL's userinfo ("scheme://user:password@") written as "***",
// for log lines and debug records.
std::string mask_url_passwords(std::string_view text);
// The same text as a view: `text` itself when it has no password to mask, else `masked` that holds it.
std::string_view mask_url_passwords(std::string_view text, std::string& masked);

}  // namespace http
