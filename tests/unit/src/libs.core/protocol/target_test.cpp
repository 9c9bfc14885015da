// request targets and URLs, with the rules that keep one reading of a request (bracket-aware authorities,
// one host for filtering and forwarding, ASCII-case schemes, get_full_url prefixes, encoded target).
#include <gtest/gtest.h>

#include "tests/unit/support/error_of.hpp"

#include <memory>
#include <string>

#include "libs.core/protocol/factory.hpp"
#include "libs.core/protocol/target.hpp"

namespace {

using http::protocol_error;

std::shared_ptr<br::request> make(const std::string& method, const std::string& url, std::int32_t style,
                                  http::headers h = {}) {
    auto r = std::make_shared<br::request>();
    r->method = method;
    r->url = url;
    r->version = "HTTP/1.1";
    r->style = style;
    r->headers = std::move(h);
    return r;
}

using ostrany::test::error_of;

// ---- simple predicates -------------------------------------------------------------------------

TEST(Target, IsConnect) {
    EXPECT_TRUE(http::is_connect(make("CONNECT", "a:1", 1)));
    EXPECT_FALSE(http::is_connect(make("connect", "a:1", 1)));  // methods are case-sensitive
    EXPECT_FALSE(http::is_connect(make("CONNECTX", "a:1", 1)));
    EXPECT_FALSE(http::is_connect(std::shared_ptr<br::request>()));
}

TEST(Target, IsAbsoluteUrl) {
    for (const char* u : {"http://a", "HTTPS://a", "Ftp://x", "cache_object://x", "http://"})
        EXPECT_TRUE(http::is_absolute_url(u)) << u;
    for (const char* u : {"/a", "http:/a", "gopher://a", "", "ws://a", " http://a"})
        EXPECT_FALSE(http::is_absolute_url(u)) << u;
}

// ---- get_host ----------------------------------------------------------------------------------

struct host_case {
    const char* method;
    const char* url;
    const char* host_header;  // nullptr: no Host field
    const char* host;
};

class GetHost : public ::testing::TestWithParam<host_case> {};

TEST_P(GetHost, Case) {
    const auto& c = GetParam();
    http::headers h;
    if (c.host_header) h.add("Host", c.host_header);
    EXPECT_EQ(http::get_host(make(c.method, c.url, 1, h)), c.host) << c.method << " " << c.url;
}

INSTANTIATE_TEST_SUITE_P(
    Table, GetHost,
    ::testing::Values(
        // the common cases
        host_case{"CONNECT", "intranet:443", nullptr, "intranet"},
        host_case{"CONNECT", "", "intranet:8443", "intranet"},
        host_case{"CONNECT", "intranet", nullptr, "intranet"},
        host_case{"CONNECT", ":443", "fromhost:443", "fromhost"},
        host_case{"CONNECT", "", nullptr, ""},
        host_case{"GET", "/a", "Intranet:8080", "Intranet"},  // case is kept
        host_case{"GET", "/a", nullptr, ""},
        // bracket-aware authorities
        host_case{"CONNECT", "[2001:db8::1]:443", nullptr, "2001:db8::1"},
        host_case{"CONNECT", "[2001:db8::1", "h", "h"},
        host_case{"GET", "/a", "[2001:db8::1]:8080", "2001:db8::1"},
        // an absolute-form request takes its host from the URL, not from Host
        host_case{"GET", "http://url.example/a", "header.example", "url.example"},
        host_case{"GET", "http://user@url.example/a", "header.example", "url.example"},
        host_case{"GET", "HTTP://url.example:81/a", nullptr, "url.example"},
        host_case{"GET", "http://[::1]:8080/x", "header.example", "::1"},
        host_case{"GET", "http://ev%69l.example/", nullptr, "evil.example"},
        // an absolute URL that gives no host falls back to the Host field
        host_case{"GET", "http:///nohost", "header.example", "header.example"},
        host_case{"GET", "gopher://url.example/", "header.example", "header.example"}));

// ---- get_full_url ------------------------------------------------------------------------------

struct full_case {
    const char* method;
    const char* url;
    std::int32_t style;
    const char* host_header;
    const char* full;
};

class GetFullUrl : public ::testing::TestWithParam<full_case> {};

TEST_P(GetFullUrl, Case) {
    const auto& c = GetParam();
    http::headers h;
    if (c.host_header) h.add("Host", c.host_header);
    EXPECT_EQ(http::get_full_url(make(c.method, c.url, c.style, h)), c.full);
}

INSTANTIATE_TEST_SUITE_P(
    Table, GetFullUrl,
    ::testing::Values(
        // the common cases
        full_case{"CONNECT", "intranet:443", 1, nullptr, "https://intranet"},
        full_case{"CONNECT", "", 1, nullptr, "https://unknown_host_in_connect_tunnel"},
        full_case{"GET", "/a?b", 2, "intranet:8443", "https://intranet/a?b"},
        full_case{"GET", "/a", 2, nullptr, "http://unknown_host_in_http_request"},
        full_case{"GET", "/a", 1, nullptr, "http://unknown_host_in_http_request"},
        full_case{"GET", "http://Intranet/A?b", 1, "other", "http://Intranet/A?b"},
        full_case{"GET", "ftp://files/x", 1, nullptr, "ftp://files/x"},
        // relative URL prefix by style; an unset style gives http:// and no error
        full_case{"GET", "/a", 1, "intranet", "http://intranet/a"},
        full_case{"GET", "/a", 0, "intranet", "http://intranet/a"},
        full_case{"GET", "/a", 2, "intranet", "https://intranet/a"},
        // IPv6 hosts are bracketed in URLs
        full_case{"CONNECT", "[2001:db8::1]:443", 1, nullptr, "https://[2001:db8::1]"},
        full_case{"GET", "/x", 2, "[::1]:8443", "https://[::1]/x"}));

TEST(Target, FullUrlOfNullIsEmpty) { EXPECT_EQ(http::get_full_url(nullptr), ""); }

TEST(Target, IsProxyRequest) {
    EXPECT_TRUE(http::is_proxy_request(make("GET", "/", 1)));
    EXPECT_FALSE(http::is_proxy_request(make("GET", "/", 2)));
    EXPECT_EQ(error_of([] { http::is_proxy_request(make("GET", "/", 0)); }),
              "http::is_proxy_request - panic request style is not set in the request object");
    EXPECT_THROW(http::is_proxy_request(nullptr), protocol_error);
}

// ---- get_target_from_request -------------------------------------------------------------------

struct target_case {
    const char* method;
    const char* url;
    std::int32_t style;
    const char* host_header;
    const char* host;   // expected target, or nullptr for an error
    const char* port;
    const char* error;  // exact message
};

class GetTarget : public ::testing::TestWithParam<target_case> {};

TEST_P(GetTarget, Case) {
    const auto& c = GetParam();
    http::headers h;
    if (c.host_header) h.add("Host", c.host_header);
    auto r = make(c.method, c.url, c.style, h);
    if (c.host) {
        network::target t;
        ASSERT_EQ(error_of([&] { t = http::get_target_from_request(r); }), "") << c.url;
        EXPECT_EQ(t, (network::target{c.host, c.port})) << c.url;
    } else {
        std::string err;
        try {
            http::get_target_from_request(r);
        } catch (const protocol_error& e) {
            err = e.what();
        }
        EXPECT_EQ(err, c.error) << c.url;
    }
}

INSTANTIATE_TEST_SUITE_P(
    RequestForms, GetTarget,
    ::testing::Values(
        target_case{"CONNECT", "intranet:443", 1, nullptr, "intranet", "443", nullptr},
        target_case{"CONNECT", "", 1, "intranet:8443", "intranet", "8443", nullptr},
        target_case{"CONNECT", "intranet", 1, nullptr, nullptr, nullptr,
                    "http::parse_as_proxy_tunnel - cannot parse the origin address from CONNECT tunnel request to: "
                    "intranet"},
        target_case{"CONNECT", ":443", 1, "fromhost:443", nullptr, nullptr,
                    "http::parse_as_proxy_tunnel - parsed address is empty, host: :443"},
        target_case{"CONNECT", "intranet:", 1, nullptr, nullptr, nullptr,
                    "http::parse_as_proxy_tunnel - parsed port is empty, host: intranet:"},
        target_case{"CONNECT", "", 1, nullptr, nullptr, nullptr,
                    "http::parse_as_proxy_tunnel - cannot parse the origin address from CONNECT tunnel request to: "},
        target_case{"GET", "http://intranet/a", 1, nullptr, "intranet", "80", nullptr},
        target_case{"GET", "https://intranet/", 1, nullptr, "intranet", "443", nullptr},
        target_case{"GET", "http://intranet:8080/", 1, nullptr, "intranet", "8080", nullptr},
        target_case{"GET", "http://intranet:/", 1, nullptr, "intranet", "80", nullptr},
        target_case{"GET", "intranet/a", 1, nullptr, nullptr, nullptr,
                    "request_meta - cannot determine the origin address to forward to from URL: intranet/a"},
        target_case{"GET", "http:///a", 1, nullptr, nullptr, nullptr,
                    "http::parse_as_normal_proxy_request - parsed address is empty, host: http:///a"},
        target_case{"GET", "/a", 2, "intranet", nullptr, nullptr,
                    "http::get_target_from_request - passed in request is not proxy style, getting addr:port pair "
                    "from such requests is not supported"},
        target_case{"GET", "http://intranet/", 0, nullptr, nullptr, nullptr,
                    "http::is_proxy_request - panic request style is not set in the request object"}));

INSTANTIATE_TEST_SUITE_P(
    CaseBracketsAndPorts, GetTarget,
    ::testing::Values(
        // scheme comparisons ignore ASCII case: HTTPS://intranet/ has port 443
        target_case{"GET", "HTTPS://intranet/", 1, nullptr, "intranet", "443", nullptr},
        target_case{"GET", "HtTp://intranet/", 1, nullptr, "intranet", "80", nullptr},
        // bracket-aware authorities
        target_case{"CONNECT", "[2001:db8::1]:443", 1, nullptr, "2001:db8::1", "443", nullptr},
        target_case{"CONNECT", "", 1, "[2001:db8::1]:8443", "2001:db8::1", "8443", nullptr},
        target_case{"GET", "http://[2001:db8::1]:8080/x", 1, nullptr, "2001:db8::1", "8080", nullptr},
        target_case{"GET", "https://[::1]/", 1, nullptr, "::1", "443", nullptr},
        target_case{"CONNECT", "[2001:db8::1]", 1, nullptr, nullptr, nullptr,
                    "http::parse_as_proxy_tunnel - cannot parse the origin address from CONNECT tunnel request to: "
                    "[2001:db8::1]"},
        target_case{"CONNECT", "[2001:db8::1]:", 1, nullptr, nullptr, nullptr,
                    "http::parse_as_proxy_tunnel - parsed port is empty, host: [2001:db8::1]:"},
        target_case{"CONNECT", "[not.v6]:443", 1, nullptr, nullptr, nullptr,
                    "http::parse_as_proxy_tunnel - parsed address is invalid, host: [not.v6]:443"},
        // one host: user information never becomes the host
        target_case{"GET", "http://allowed.example@evil.example/", 1, "allowed.example", "evil.example", "80",
                    nullptr},
        // hardening: ports are 1..65535, unbracketed IPv6 in CONNECT is refused, other schemes too
        target_case{"CONNECT", "intranet:99999", 1, nullptr, nullptr, nullptr,
                    "http::parse_as_proxy_tunnel - parsed port is invalid, host: intranet:99999"},
        target_case{"CONNECT", "intranet:0", 1, nullptr, nullptr, nullptr,
                    "http::parse_as_proxy_tunnel - parsed port is invalid, host: intranet:0"},
        target_case{"CONNECT", "2001:db8::1:443", 1, nullptr, nullptr, nullptr,
                    "http::parse_as_proxy_tunnel - parsed port is invalid, host: 2001:db8::1:443"},
        target_case{"CONNECT", "a/b:443", 1, nullptr, nullptr, nullptr,
                    "http::parse_as_proxy_tunnel - parsed address is invalid, host: a/b:443"},
        target_case{"GET", "http://intranet:65536/", 1, nullptr, nullptr, nullptr,
                    "http::parse_as_normal_proxy_request - parsed port is invalid, host: http://intranet:65536/"},
        target_case{"GET", "ftp://intranet/f", 1, nullptr, nullptr, nullptr,
                    "http::parse_as_normal_proxy_request - unsupported scheme in URL: ftp://intranet/f"},
        // a NUL (or other control) in the decoded host is refused, so resolver and filters agree
        target_case{"GET", "http://evil.example%00.allowed.example/", 1, nullptr, nullptr, nullptr,
                    "request_meta - cannot determine the origin address to forward to from URL: "
                    "http://evil.example%00.allowed.example/"},
        target_case{"GET", "http://evil.example%2f.allowed.example/", 1, nullptr, nullptr, nullptr,
                    "request_meta - cannot determine the origin address to forward to from URL: "
                    "http://evil.example%2f.allowed.example/"}));

TEST(Target, NullRequest) {
    EXPECT_EQ(error_of([] { http::get_target_from_request(nullptr); }),
              "http::get_target_from_request - passed in request is null");
}

TEST(Target, OneHostForFilteringAndForwarding) {
    // Whatever the Host field says, the filters and the origin see the URL's host.
    const char* urls[] = {"http://a.example/x", "http://u:p@b.example:81/x", "HTTP://C.example/",
                          "http://[2001:db8::5]/", "http://d.example/x|y", "http://%65.example/"};
    for (const char* u : urls) {
        auto r = make("GET", u, 1, {{"Host", "header.example"}});
        EXPECT_EQ(http::get_host(r), http::get_target_from_request(r).host) << u;
    }
}

// ---- uri_factory::parse ------------------------------------------------------------------------

TEST(Uri, DefaultIsEmpty) {
    http::uri u;
    EXPECT_EQ(u, http::uri{});
    EXPECT_TRUE(u.scheme.empty() && u.user.empty() && u.host.empty() && u.port.empty() && u.path.empty() &&
                u.query.empty() && u.fragment.empty() && u.url.empty());
}

TEST(Uri, WithoutSchemeSeparatorIsFalseAndUntouched) {
    http::uri u;
    u.host = "keep";
    EXPECT_FALSE(http::uri_factory::parse("intranet/a", u));
    EXPECT_EQ(u.host, "keep");
}

struct uri_case {
    const char* url;
    bool ok;
    const char* scheme = "";
    const char* user = "";
    const char* host = "";
    const char* port = "";
    const char* path = "";
    const char* query = "";
    const char* fragment = "";
    const char* target = "";
};

class UriTable : public ::testing::TestWithParam<uri_case> {};

TEST_P(UriTable, Case) {
    const auto& c = GetParam();
    http::uri u;
    ASSERT_EQ(http::uri_factory::parse(c.url, u), c.ok) << c.url;
    if (!c.ok) return;
    EXPECT_EQ(u.scheme, c.scheme);
    EXPECT_EQ(u.user, c.user);
    EXPECT_EQ(u.host, c.host);
    EXPECT_EQ(u.port, c.port);
    EXPECT_EQ(u.path, c.path);
    EXPECT_EQ(u.query, c.query);
    EXPECT_EQ(u.fragment, c.fragment);
    EXPECT_EQ(u.url, c.url);
    EXPECT_EQ(u.target, c.target);
}

INSTANTIATE_TEST_SUITE_P(
    Table, UriTable,
    ::testing::Values(
        uri_case{"http://[::1]:8080/x", true, "http", "", "[::1]", "8080", "/x", "", "", "/x"},
        uri_case{"http://intranet/%41", true, "http", "", "intranet", "", "/A", "", "", "/%41"},
        uri_case{"http://u:pw@h:1/p?a+b=%20#f%41", true, "http", "u", "h", "1", "/p", "a+b= ", "fA", "/p?a+b=%20"},
        uri_case{"HTTPS://H/", true, "HTTPS", "", "H", "", "/", "", "", "/"},
        uri_case{"http://h", true, "http", "", "h", "", "", "", "", "/"},
        uri_case{"http://h?x=1", true, "http", "", "h", "", "", "x=1", "", "/?x=1"},
        uri_case{"http://h/p?", true, "http", "", "h", "", "/p", "", "", "/p?"},
        uri_case{"http://intranet:/", true, "http", "", "intranet", "", "/", "", "", "/"},
        // shortened forms: a query the grammar refuses keeps scheme, authority and path
        uri_case{"http://h/p?a b", true, "http", "", "h", "", "/p", "", "", "/p?a%20b"},
        uri_case{"http://h/p?a=\"x\"", true, "http", "", "h", "", "/p", "", "", "/p?a=%22x%22"},
        // no "?": cut before "&"
        uri_case{"http://h/p&a|b", true, "http", "", "h", "", "/p", "", "", "/p&a%7Cb"},
        // a path the grammar refuses keeps scheme and authority only
        uri_case{"http://h/a|b/c", true, "http", "", "h", "", "", "", "", "/a%7Cb/c"},
        uri_case{"http://h/a%zz?q#f", true, "http", "", "h", "", "", "", "", "/a%25zz?q"},
        uri_case{"http://h/caf\xC3\xA9", true, "http", "", "h", "", "", "", "", "/caf%C3%A9"},
        // refused
        uri_case{"http://h h/", false},
        uri_case{"http://e%00x/", false},
        uri_case{"http://e%20x/", false},
        uri_case{"http://e%3Ax/", false},
        uri_case{"http://[v1.x]/", false},
        uri_case{"://", false}));

TEST(Uri, AuthorityHelpers) {
    std::string h, p;
    EXPECT_TRUE(http::split_authority("[2001:db8::1]:443", h, p));
    EXPECT_EQ(h, "2001:db8::1");
    EXPECT_EQ(p, "443");
    EXPECT_TRUE(http::split_authority("a.example", h, p));
    EXPECT_EQ(h, "a.example");
    EXPECT_EQ(p, "");
    EXPECT_FALSE(http::split_authority("a:b", h, p));
    EXPECT_FALSE(http::split_authority("u@a", h, p));
    EXPECT_FALSE(http::split_authority("[::1]x", h, p));
    EXPECT_FALSE(http::split_authority("", h, p));
    EXPECT_EQ(http::authority_host("[::1]:80"), "::1");
    EXPECT_EQ(http::authority_host("[::1"), "");
    EXPECT_EQ(http::authority_host("a:b:c"), "a");
    EXPECT_EQ(http::format_authority("::1", "443"), "[::1]:443");
    EXPECT_EQ(http::format_authority("a.example", ""), "a.example");
    EXPECT_TRUE(http::valid_port("65535"));
    EXPECT_FALSE(http::valid_port("065536"));
    EXPECT_FALSE(http::valid_port(""));
}

}  // namespace
