// request targets and URLs, with the rules that keep one reading of a request (bracket-aware authorities,
// one host for filtering and forwarding, ASCII-case schemes, get_full_url prefixes, encoded target).
#include <gtest/gtest.h>

#include "tests/unit/support/error_of.hpp"

#include <memory>
#include <string>
#include <utility>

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
        host_case{"GET", "/a", "Intranet:8080", "intranet"},  // the canonical form is lower case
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
        // a percent-encoded host is no host: the URL is refused, so it names none
        host_case{"GET", "http://ev%69l.example/", nullptr, ""},
        // every reader sees the canonical host
        host_case{"CONNECT", "127.1:443", nullptr, "127.0.0.1"},
        host_case{"CONNECT", "[::FFFF:127.0.0.1]:443", nullptr, "127.0.0.1"},
        host_case{"GET", "http://0x7f000001/", "header.example", "127.0.0.1"},
        host_case{"GET", "http://WWW.Example.COM./", nullptr, "www.example.com"},
        host_case{"GET", "/a", "0177.0.0.1:8080", "127.0.0.1"},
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

INSTANTIATE_TEST_SUITE_P(
    CanonicalHosts, GetTarget,
    ::testing::Values(
        // the origin is the host the filters see, whatever spelling the browser chose
        target_case{"CONNECT", "127.1:443", 1, nullptr, "127.0.0.1", "443", nullptr},
        target_case{"CONNECT", "0x7f000001:443", 1, nullptr, "127.0.0.1", "443", nullptr},
        target_case{"CONNECT", "Intranet.:443", 1, nullptr, "intranet", "443", nullptr},
        target_case{"CONNECT", "[2001:DB8:0::1]:443", 1, nullptr, "2001:db8::1", "443", nullptr},
        target_case{"GET", "http://0177.0.0.1:8080/", 1, nullptr, "127.0.0.1", "8080", nullptr},
        target_case{"GET", "http://[::ffff:7f00:1]/", 1, nullptr, "127.0.0.1", "80", nullptr},
        target_case{"GET", "http://10.0.0.5.example.com/", 1, nullptr, "10.0.0.5.example.com", "80", nullptr},
        // an authority that others could read as another host or port
        target_case{"CONNECT", "127.0.0.1%00.evil:443", 1, nullptr, nullptr, nullptr,
                    "http::parse_as_proxy_tunnel - parsed address is invalid, host: 127.0.0.1%00.evil:443"},
        target_case{"CONNECT", "1.2.3.256:443", 1, nullptr, nullptr, nullptr,
                    "http::parse_as_proxy_tunnel - parsed address is invalid, host: 1.2.3.256:443"},
        target_case{"GET", "http://127.0.0.1:19401.example.com/a", 1, nullptr, nullptr, nullptr,
                    "request_meta - cannot determine the origin address to forward to from URL: "
                    "http://127.0.0.1:19401.example.com/a"},
        target_case{"GET", "http://evil.example\\@127.0.0.1/", 1, nullptr, nullptr, nullptr,
                    "request_meta - cannot determine the origin address to forward to from URL: "
                    "http://evil.example\\@127.0.0.1/"},
        // texts that quote a URL never carry its password
        target_case{"GET", "http://u:secret@h:0/", 1, nullptr, nullptr, nullptr,
                    "http::parse_as_normal_proxy_request - parsed port is invalid, host: http://u:***@h:0/"}));

TEST(Target, NullRequest) {
    EXPECT_EQ(error_of([] { http::get_target_from_request(nullptr); }),
              "http::get_target_from_request - passed in request is null");
}

TEST(Target, OneHostForFilteringAndForwarding) {
    // Whatever the Host field says, the filters and the origin see the URL's host.
    const char* urls[] = {"http://a.example/x", "http://u:p@b.example:81/x", "HTTP://C.example/",
                          "http://[2001:db8::5]/", "http://d.example/x|y", "http://2130706433/"};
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

// A text read again, right after itself or after others, gives the same answer: accepted texts fill
// every field (none left from an earlier reading), refused ones leave the output untouched.
TEST(Uri, ReadingsRepeatedInAnyOrderGiveTheSameAnswers) {
    const char* const a = "http://u@a.example:81/p?q";
    const char* const b = "http://B.example/";
    const char* const refused = "http://a b/";
    for (const char* url : {a, a, refused, a, b, refused, refused, b, a}) {
        http::uri u;
        u.host = "keep";
        u.query = "stale";
        const bool ok = http::uri_factory::parse(url, u);
        if (url == refused) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(u.host, "keep");
            EXPECT_EQ(u.query, "stale");
            continue;
        }
        ASSERT_TRUE(ok) << url;
        EXPECT_EQ(u.url, url);
        EXPECT_EQ(u.host, url == a ? "a.example" : "B.example");
        EXPECT_EQ(u.user, url == a ? "u" : "");
        EXPECT_EQ(u.port, url == a ? "81" : "");
        EXPECT_EQ(u.query, url == a ? "q" : "");
        EXPECT_EQ(u.target, url == a ? "/p?q" : "/");
    }
    // The reading without a copy is the same one, null for a refused text.
    for (const char* url : {a, refused, b, b, a, refused, a}) {
        const http::uri* reading = http::uri_factory::remembered(url);
        http::uri u;
        if (url == refused) {
            EXPECT_EQ(reading, nullptr);
            continue;
        }
        ASSERT_NE(reading, nullptr) << url;
        const http::uri kept = *reading;
        ASSERT_TRUE(http::uri_factory::parse(url, u));
        EXPECT_EQ(kept, u) << url;
    }
    for (const char* url : {a, a, refused, a, b, refused, b, b, a}) {
        http::url_authority au;
        au.host = "keep";
        au.port = "stale";
        const bool ok = http::parse_url_authority(url, au);
        if (url == refused) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(au.host, "keep");
            EXPECT_EQ(au.port, "stale");
            continue;
        }
        ASSERT_TRUE(ok) << url;
        EXPECT_EQ(au.host, url == a ? "a.example" : "b.example");
        EXPECT_EQ(au.port, url == a ? "81" : "");
        EXPECT_EQ(au.userinfo, url == a ? "u" : "");
    }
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
        // an IPv4 address at the start of a longer host is no host of its own
        uri_case{"http://10.0.0.5.example.com/a", true, "http", "", "10.0.0.5.example.com", "", "/a", "", "", "/a"},
        uri_case{"http://127.0.0.1.:8080/a", true, "http", "", "127.0.0.1.", "8080", "/a", "", "", "/a"},
        uri_case{"http://u@1.2.3.4x/a b", true, "http", "u", "1.2.3.4x", "", "", "", "", "/a%20b"},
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

// ---- canonical hosts and strict authorities -----------------------------------------------------

struct canonical_case {
    const char* host;
    const char* canonical;  // nullptr: refused
};

class CanonicalHost : public ::testing::TestWithParam<canonical_case> {};

TEST_P(CanonicalHost, Case) {
    const auto& c = GetParam();
    std::string out = "untouched";
    const bool ok = http::canonical_host(c.host, out);
    if (c.canonical) {
        ASSERT_TRUE(ok) << c.host;
        EXPECT_EQ(out, c.canonical) << c.host;
        // the form is a fixed point
        std::string again;
        ASSERT_TRUE(http::canonical_host(out, again)) << out;
        EXPECT_EQ(again, out);
    } else {
        EXPECT_FALSE(ok) << c.host;
        EXPECT_EQ(out, "untouched");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Names, CanonicalHost,
    ::testing::Values(canonical_case{"Example.COM", "example.com"}, canonical_case{"example.com.", "example.com"},
                      canonical_case{"a-b_c.example", "a-b_c.example"},
                      // a name whose last label is no number is a name, whatever its first labels are
                      canonical_case{"10.0.0.5.example.com", "10.0.0.5.example.com"},
                      canonical_case{"0x7f.example", "0x7f.example"}, canonical_case{"1.2.3.4a", "1.2.3.4a"},
                      canonical_case{"", nullptr}, canonical_case{".", nullptr}, canonical_case{"example.com..", nullptr},
                      canonical_case{"a..b", nullptr}, canonical_case{".a", nullptr},
                      canonical_case{"ev%69l.example", nullptr}, canonical_case{"127.0.0.1%00.evil", nullptr},
                      canonical_case{"a b", nullptr}, canonical_case{"a\\b", nullptr}, canonical_case{"a/b", nullptr},
                      canonical_case{"a@b", nullptr}, canonical_case{"caf\xC3\xA9", nullptr}));

// The forms of a browser's URL host parser: hexadecimal and octal parts, the last part filling the
// remaining bytes, and refusal when a part or the whole overflows.
INSTANTIATE_TEST_SUITE_P(
    Ipv4, CanonicalHost,
    ::testing::Values(canonical_case{"127.0.0.1", "127.0.0.1"}, canonical_case{"127.1", "127.0.0.1"},
                      canonical_case{"127.0.1", "127.0.0.1"}, canonical_case{"2130706433", "127.0.0.1"},
                      canonical_case{"0x7f000001", "127.0.0.1"}, canonical_case{"0X7F000001", "127.0.0.1"},
                      canonical_case{"0177.0.0.1", "127.0.0.1"}, canonical_case{"127.0.0.01", "127.0.0.1"},
                      canonical_case{"0x7f.0.0.0x1", "127.0.0.1"}, canonical_case{"127.0.0.1.", "127.0.0.1"},
                      canonical_case{"0", "0.0.0.0"}, canonical_case{"0x", "0.0.0.0"},
                      canonical_case{"00", "0.0.0.0"}, canonical_case{"4294967295", "255.255.255.255"},
                      canonical_case{"1.16777215", "1.255.255.255"}, canonical_case{"1.2.65535", "1.2.255.255"},
                      canonical_case{"0xffffffff", "255.255.255.255"},
                      canonical_case{"4294967296", nullptr}, canonical_case{"0x100000000", nullptr},
                      canonical_case{"1.16777216", nullptr}, canonical_case{"1.2.3.256", nullptr},
                      canonical_case{"256.0.0.1", nullptr}, canonical_case{"1.2.3.4.5", nullptr},
                      canonical_case{"08", nullptr}, canonical_case{"0x1g", "0x1g"},  // no number: a name
                      canonical_case{"a.1", nullptr}, canonical_case{"example.0x1", nullptr},
                      canonical_case{"99999999999999999999999", nullptr}));

INSTANTIATE_TEST_SUITE_P(
    Ipv6, CanonicalHost,
    ::testing::Values(canonical_case{"[::1]", "::1"}, canonical_case{"::1", "::1"},
                      canonical_case{"[2001:DB8:0:0:0:0:0:1]", "2001:db8::1"},
                      canonical_case{"[2001:db8:0000:0001:0:0:0:1]", "2001:db8:0:1::1"},
                      // one zero group is written out; of two equal runs the first is shortened
                      canonical_case{"[2001:db8:0:1:1:1:1:1]", "2001:db8:0:1:1:1:1:1"},
                      canonical_case{"[2001:0:0:1:0:0:1:1]", "2001::1:0:0:1:1"},
                      canonical_case{"[1:0:0:0:2:0:0:0]", "1::2:0:0:0"}, canonical_case{"[::]", "::"},
                      // IPv4-mapped addresses are the IPv4 address
                      canonical_case{"[::ffff:127.0.0.1]", "127.0.0.1"}, canonical_case{"[::FFFF:7f00:1]", "127.0.0.1"},
                      canonical_case{"[::127.0.0.1]", "::7f00:1"},
                      canonical_case{"[::1", nullptr}, canonical_case{"[]", nullptr}, canonical_case{"[x]", nullptr},
                      canonical_case{"[fe80::1%25eth0]", nullptr}, canonical_case{"[v1.x]", nullptr},
                      canonical_case{"[127.0.0.1]", nullptr}, canonical_case{"1:2", nullptr}));

struct url_authority_case {
    const char* url;
    const char* host;  // nullptr: refused
    const char* port = "";
    const char* userinfo = "";
};

class UrlAuthority : public ::testing::TestWithParam<url_authority_case> {};

TEST_P(UrlAuthority, Case) {
    const auto& c = GetParam();
    http::url_authority a;
    const bool ok = http::parse_url_authority(c.url, a);
    ASSERT_EQ(ok, c.host != nullptr) << c.url;
    if (!ok) return;
    EXPECT_EQ(a.host, c.host) << c.url;
    EXPECT_EQ(a.port, c.port) << c.url;
    EXPECT_EQ(a.userinfo, c.userinfo) << c.url;
}

INSTANTIATE_TEST_SUITE_P(
    Table, UrlAuthority,
    ::testing::Values(
        url_authority_case{"http://a.example/x", "a.example"}, url_authority_case{"http://a.example", "a.example"},
        url_authority_case{"http://a.example?q", "a.example"}, url_authority_case{"http://a.example#f", "a.example"},
        url_authority_case{"HTTP://A.example:8080/", "a.example", "8080"},
        url_authority_case{"http://a.example:/", "a.example", ""},
        url_authority_case{"http://u:p%40w@[::1]:81/", "::1", "81", "u:p%40w"},
        url_authority_case{"http://127.1:19401/", "127.0.0.1", "19401"},
        // the authority must end where a URL's authority ends
        url_authority_case{"http://127.0.0.1:19401.example.com/a", nullptr},
        url_authority_case{"http://127.0.0.1:19001x/a", nullptr},
        url_authority_case{"http://evil.example\\@127.0.0.1/", nullptr},
        url_authority_case{"http://a.example\\b/", nullptr},
        url_authority_case{"http://127.0.0.1%00.evil/", nullptr},
        url_authority_case{"http://a@b@c/", nullptr}, url_authority_case{"http://u p@c/", nullptr},
        url_authority_case{"http://a:0/", nullptr}, url_authority_case{"http://a:99999/", nullptr},
        url_authority_case{"http://a:65536/", nullptr}, url_authority_case{"http://a:+80/", nullptr},
        url_authority_case{"http://[::1]x/", nullptr}, url_authority_case{"http://::1/", nullptr},
        url_authority_case{"http:///a", nullptr}, url_authority_case{"http://", nullptr},
        url_authority_case{"a.example/x", nullptr}, url_authority_case{"1http://a/", nullptr}));

TEST(Authority, Connect) {
    const std::pair<const char*, const char*> good[] = {
        {"a.example:443", "a.example"}, {"127.1:443", "127.0.0.1"}, {"2130706433:443", "127.0.0.1"},
        {"[::ffff:127.0.0.1]:443", "127.0.0.1"}, {"[2001:db8::1]:8443", "2001:db8::1"}};
    for (const auto& [authority, host] : good) {
        std::string h, p;
        ASSERT_TRUE(http::parse_connect_authority(authority, h, p)) << authority;
        EXPECT_EQ(h, host) << authority;
    }
    for (const char* bad : {"a.example", "a.example:", ":443", "a.example:0", "a.example:99999", "a:b:443",
                            "2001:db8::1:443", "[::1]443", "u@a.example:443", "127.0.0.1%00.evil:443",
                            "a.example:443/x", "1.2.3.999:443", ""}) {
        std::string h = "keep", p = "keep";
        EXPECT_FALSE(http::parse_connect_authority(bad, h, p)) << bad;
        EXPECT_EQ(h, "keep");
    }
}

TEST(Authority, UrlPasswordsAreMasked) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://u:secret@h/x?y=1", "http://u:***@h/x?y=1"},
        {"http://u@h/", "http://u@h/"},
        {"http://u:@h/", "http://u:@h/"},
        {"http://h/p:q@r", "http://h/p:q@r"},  // not the authority
        {"http://u:se@cret@h:81/", "http://u:***@h:81/"},
        {"GET http://u:pw@h/ HTTP/1.1\r\nReferer: https://a:b@c/\r\n", "GET http://u:***@h/ HTTP/1.1\r\nReferer: https://a:***@c/\r\n"},
        {"url: \"ftp://x:y@z\"", "url: \"ftp://x:***@z\""},
        {"no url here", "no url here"},
        {"://:p@", "://:***@"}};
    for (const auto& [text, masked] : cases) {
        EXPECT_EQ(http::mask_url_passwords(text), masked) << text;
        // The view form gives the same text; one with nothing to mask is the text itself, not a copy.
        const std::string_view in = text;
        std::string scratch = "left over";
        const auto view = http::mask_url_passwords(in, scratch);
        EXPECT_EQ(view, masked) << text;
        if (in == masked) {
            EXPECT_EQ(view.data(), in.data()) << text;
        }
    }
}

}  // namespace
