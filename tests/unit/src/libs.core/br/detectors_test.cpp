// The exclusion and bypass detectors over their lists.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs.core/br/detectors.hpp"
#include "libs.core/br/gray/engine.hpp"
#include "tests/unit/support/addresses.hpp"
#include "tests/unit/support/error_of.hpp"

namespace {

using ostrany::test::error_of;
namespace ip = utility::ip;
constexpr br::exclude_flags D = 0x1, A = 0x2, F = 0x4, C = 0x8;

using ostrany::test::v4;
using ostrany::test::v6;

br::exclude_flags request(const br::wl::config& c, std::string_view host, std::string_view referer = {},
                          std::string_view url = {}, std::string_view app = {}, std::int64_t categories = 0) {
    return br::wl::detector_factory::construct(c)->check_request({host, referer, url, app, categories});
}

TEST(ExclusionDetector, DomainNames) {
    br::wl::config c;
    c.domains = {{".Example.com", F}, {"only.test", A}, {".org", D}, {"", C}};
    struct row {
        const char* host;
        br::exclude_flags expected;
    };
    const row rows[] = {
        {"example.com", F}, {"EXAMPLE.COM", F}, {"a.b.Example.Com", F}, {"notexample.com", 0},
        {"only.test", A},   {"ONLY.test", A},   {"www.only.test", 0},    {"wiki.org", D},
        {"org", 0},  // a top-level domain alone gets no exact entry
        {"", 0},
    };
    for (const auto& r : rows) EXPECT_EQ(request(c, r.host), r.expected) << r.host;
}

TEST(ExclusionDetector, TheShortestConfiguredSuffixWins) {
    br::wl::config c;
    c.domains = {{".com", A}, {".b.com", F}};
    EXPECT_EQ(request(c, "a.b.com"), A);
    // The exact entry of ".b.com" comes first for b.com itself.
    EXPECT_EQ(request(c, "b.com"), F);
}

TEST(ExclusionDetector, RefererHostsAndUrlPatterns) {
    br::wl::config c;
    c.referers = {{".portal.test", A}};
    c.request_uris = {{"http://[a-z.]+/b.*", D}, {"HTTP://X\\.TEST/.*", F}, {"http://x\\.test/img/.*", C}};
    EXPECT_EQ(request(c, "h", "WWW.Portal.test"), A);
    EXPECT_EQ(request(c, "h", "other.test"), 0u);
    // Case-insensitive, whole URL, the first pattern by ascending text giving its flags.
    EXPECT_EQ(request(c, "h", {}, "http://x.test/img/a.png"), F);
    EXPECT_EQ(request(c, "h", {}, "http://X.TEST/b/"), F);
    EXPECT_EQ(request(c, "h", {}, "http://Y.test/b/"), D);
    EXPECT_EQ(request(c, "h", {}, "see http://x.test/b/"), 0u);
    EXPECT_EQ(request(c, "h", {}, "https://x.test/"), 0u);
    br::wl::config bad;
    bad.request_uris = {{"(unclosed", F}};
    EXPECT_EQ(error_of([&] { br::wl::detector_factory::construct(bad); }), "missing ): (unclosed");
}

TEST(ExclusionDetector, HostAndEndpointAddresses) {
    br::wl::config c;
    c.ips_v4 = {{v4("1.2.3.4"), F}, {v4("0.0.0.0"), C}};
    c.ranges_v4 = {{{v4("10.0.0.1"), v4("10.0.0.9")}, A}, {{v4("10.0.0.5"), v4("10.0.0.20")}, D}};
    c.subnets_v4 = {{{v4("192.168.7.7"), 16}, D}};
    c.ips_v6 = {{v6("fe80::1%2"), F}};
    c.ranges_v6 = {{{v6("2001:db8::10"), v6("2001:db8::20")}, A}};
    c.subnets_v6 = {{{v6("2001:db8:f::"), 48}, D}};
    struct row {
        const char* host;
        br::exclude_flags expected;
    };
    const row rows[] = {
        {"1.2.3.4", F},           // seven characters: still tried
        {"0.0.0.0", C},           // an address like any other
        {"10.0.0.5", A},          // the first range by (from, to) only
        {"10.0.0.15", D},
        {"10.0.0.21", 0},
        {"192.168.200.1", D},
        {"01.2.3.4", 0},          // inet_pton refuses it
        {"fe80::1%2", F},
        {"fe80::1", 0},           // the scope must be equal
        {"2001:db8::15", A},
        {"2001:db8:f:1::1", D},
        {"2001:db8:e::1", 0},
        {"host.test", 0},
    };
    for (const auto& r : rows) EXPECT_EQ(request(c, r.host), r.expected) << r.host;
    const auto d = br::wl::detector_factory::construct(c);
    // Only the second address is listed; the starting mask is kept.
    const std::vector<std::string> addresses = {"192.0.2.1", "1.2.3.4"};
    EXPECT_EQ(d->check_endpoints({A, &addresses}), A | F);
    const std::vector<std::string> none = {"192.0.2.1"};
    EXPECT_EQ(d->check_endpoints({D, &none}), D);
    EXPECT_EQ(d->check_endpoints({D, nullptr}), D);
    br::wl::config small;
    small.ips_v4 = {{v4("1.2.3.4"), F}};
    EXPECT_EQ(request(small, "1.2.3"), 0u);
}

TEST(ExclusionDetector, InvalidRangesFailTheBuild) {
    br::wl::config c;
    c.ranges_v4 = {{{v4("10.0.0.9"), v4("10.0.0.1")}, F}};
    EXPECT_EQ(error_of([&] { br::wl::detector_factory::construct(c); }),
              "matcher_range::append - cannot append invalid range, from must be <= to");
}

TEST(ExclusionDetector, CategoriesAreABitTestAndApplicationsFollowTheirSpecs) {
    br::wl::config c;
    c.categories = {{1 << 13, F}, {1 << 23, A}, {0, C}};
    c.apps = {{"vendor/*", D}, {"*/mail", C}};
    EXPECT_EQ(request(c, "h", {}, {}, {}, 1 << 13), F);
    // A site of two categories is covered by one of them.
    EXPECT_EQ(request(c, "h", {}, {}, {}, (1 << 13) | (1 << 9)), F);
    EXPECT_EQ(request(c, "h", {}, {}, {}, (1 << 13) | (1 << 23)), F | A);
    EXPECT_EQ(request(c, "h", {}, {}, {}, 0), 0u);
    EXPECT_EQ(request(c, "h", {}, {}, "vendor/chat"), D);
    EXPECT_EQ(request(c, "h", {}, {}, "other/mail"), C);
    br::wl::config bad;
    bad.apps = {{"vendor/", F}};
    EXPECT_EQ(error_of([&] { br::wl::detector_factory::construct(bad); }),
              "match::matcher_apps - either app or list is empty in spec");
}

TEST(ExclusionDetector, ResponsesAndTheFullMask) {
    br::wl::config c;
    c.content_types = {{"video/mp4", F}};
    c.apps = {{"vendor/chat", A}};
    c.domains = {{"all.test", 15}, {"some.test", D}};
    c.ips_v4 = {{v4("1.2.3.4"), F}};
    const auto d = br::wl::detector_factory::construct(c);
    EXPECT_EQ(d->check_response({0, {}, "VIDEO/MP4"}), F);
    EXPECT_EQ(d->check_response({D, "vendor/chat", "text/html"}), D | A);
    EXPECT_EQ(d->check_response({0, {}, ""}), 0u);
    EXPECT_EQ(d->check_request({"all.test", {}, {}, {}, 0}), 15u);
    EXPECT_EQ(d->check_response({15, {}, {}}), 15u);
}

class recording_engine final : public gray::engine {
public:
    mutable std::string client, host, referer, token;
    mutable bool validate = false;
    bool answer = true;
    bool accepts(std::string_view c, const gray::query& q) const override {
        client = c;
        host = q.host;
        referer = q.referer_host;
        token = q.token;
        validate = q.validate;
        return answer;
    }
};

TEST(BypassDetector, AsksTheEngineOnlyWhenTheBypassIsAllowed) {
    auto engine = std::make_shared<recording_engine>();
    br::gl::config c;
    c.validate_token = true;
    const br::gl::facts facts{"blocked.test", "ref.test", "bob10.0.0.1", "t0ken"};
    EXPECT_EQ(br::gl::detector_factory::construct(c)->check(engine, facts), 0u);
    EXPECT_TRUE(engine->client.empty());
    c.bypass_allowed = true;
    const auto d = br::gl::detector_factory::construct(c);
    EXPECT_EQ(d->check(engine, facts), F);
    EXPECT_EQ(engine->client, "bob10.0.0.1");
    EXPECT_EQ(engine->host, "blocked.test");
    EXPECT_EQ(engine->referer, "ref.test");
    EXPECT_EQ(engine->token, "t0ken");
    EXPECT_TRUE(engine->validate);
    EXPECT_EQ(d->check(nullptr, facts), 0u);
    engine->answer = false;
    EXPECT_EQ(d->check(engine, facts), 0u);
}

TEST(Addresses, ParseIpv6) {
    ip::address_v6 a;
    EXPECT_FALSE(br::parse_ipv6("", a));
    EXPECT_TRUE(br::parse_ipv6("fe80::1%5", a));
    EXPECT_EQ(a.scope_id(), 5u);
    EXPECT_FALSE(br::parse_ipv6("1.2.3.4", a));
    EXPECT_TRUE(br::ip_patterns().is_v4("1.2.3.4"));
}

}  // namespace
