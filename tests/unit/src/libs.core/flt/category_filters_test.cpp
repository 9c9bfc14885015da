// The category and custom-category filters: what blocks, the texts of a block, and the host they
// decide by (the CONNECT host inside an intercepted tunnel).
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "libs.core/cats/txt.hpp"
#include "libs.core/flt/cats_filter.hpp"
#include "libs.core/flt/cust_filter.hpp"
#include "libs.core/flt/engines.hpp"
#include "libs.core/flt/request_host.hpp"
#include "libs.core/protocol/factory.hpp"
#include "tests/unit/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

std::shared_ptr<br::request> request_of(const std::string& head, std::int32_t style = br::proxy_style) {
    auto r = std::make_shared<br::request>();
    http::factory::construct_request(head, style, r);
    return r;
}

std::shared_ptr<br::request> get(const std::string& host) {
    return request_of("GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n", br::origin_style);
}

flt::scan_context with_categories(std::int64_t categories) {
    flt::scan_context c;
    c.categories = categories;
    return c;
}

TEST(CategoryFilter, BlocksByTheMaskOrTheUnknownHost) {
    const auto engines = std::make_shared<flt::engines>();
    const struct {
        std::uint64_t blocked;
        bool noncategorized;
        std::int64_t categories;
        std::string reason;  // empty: passes
    } cases[] = {
        {6, false, 4, "block_by_category 4 in 6"},
        {6, false, 8, ""},
        {6, false, 0, ""},
        {0, true, 0, "block_non_categorized"},
        {0, true, 8, ""},
        {6, true, 12, "block_by_category 12 in 6"},  // the request's whole mask is shown
        {6, true, 0, "block_non_categorized"},
        {std::uint64_t{1} << 55, false, (std::int64_t{1} << 55) | 1,
         "block_by_category 36028797018963969 in 36028797018963968"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason + " / " + std::to_string(c.categories));
        const auto filter = flt::cats::factory({c.blocked, c.noncategorized});
        EXPECT_TRUE(filter->active());
        const auto v = filter->check_request(engines, with_categories(c.categories), get("www.example.com"));
        if (c.reason.empty()) {
            EXPECT_EQ(v, flt::empty_verdict());
            continue;
        }
        EXPECT_EQ(v.action, flt::action::block);
        EXPECT_EQ(v.filter, flt::filter_cats);
        EXPECT_EQ(v.param1, "www.example.com");
        EXPECT_EQ(v.param2, c.reason);
        EXPECT_EQ(v.debug, "");
    }
}

TEST(CategoryFilter, AnEmptyRuleMakesAnInactiveFilter) {
    const auto filter = flt::cats::factory({0, false});
    EXPECT_FALSE(filter->active());
    EXPECT_EQ(filter->check_request(std::make_shared<flt::engines>(), with_categories(-1), get("a.example")),
              flt::empty_verdict());
}

// The enabled set of an excluded request, and one that lacks only this filter's bit.
TEST(CategoryFilters, NeitherActsWhenTheirBitIsClear) {
    ostrany::test::temp_dir dir;
    fs::create_directories(dir.path() / "blocked");
    const auto list = dir.write("blocked/domains", "example.com\n");
    auto engines = std::make_shared<flt::engines>();
    engines->custom = cats::txt::kernel_factory({{1, list}});
    const auto cats = flt::cats::factory({~std::uint64_t{0} >> 8, true});
    const auto cust = flt::cust::factory({"blocked"});

    flt::scan_context context = with_categories(4);
    ASSERT_EQ(cats->check_request(engines, context, get("example.com")).action, flt::action::block);
    ASSERT_EQ(cust->check_request(engines, context, get("example.com")).action, flt::action::block);
    context.enabled.reset();
    EXPECT_EQ(cats->check_request(engines, context, get("example.com")), flt::empty_verdict());
    EXPECT_EQ(cust->check_request(engines, context, get("example.com")), flt::empty_verdict());
    // Each reads its own bit only.
    context.enabled.set().reset(flt::filter_cats);
    EXPECT_EQ(cats->check_request(engines, context, get("example.com")), flt::empty_verdict());
    EXPECT_EQ(cust->check_request(engines, context, get("example.com")).action, flt::action::block);
    context.enabled.set().reset(flt::filter_cust);
    EXPECT_EQ(cats->check_request(engines, context, get("example.com")).action, flt::action::block);
    EXPECT_EQ(cust->check_request(engines, context, get("example.com")), flt::empty_verdict());
}

TEST(CategoryFilter, NamesTheHostWithoutPortInLowerCase) {
    const auto filter = flt::cats::factory({4, false});
    const auto engines = std::make_shared<flt::engines>();
    const struct {
        std::shared_ptr<br::request> request;
        std::string host;
    } cases[] = {
        {get("www.example.com:8080"), "www.example.com"},
        {get("WWW.Example.COM"), "www.example.com"},
        {request_of("GET http://Shop.Example:81/x HTTP/1.1\r\nHost: other.example\r\n\r\n"), "shop.example"},
        {request_of("CONNECT Secure.Example:443 HTTP/1.1\r\nHost: Secure.Example:443\r\n\r\n"), "secure.example"},
        {get("[2001:db8::1]:8080"), "2001:db8::1"},
    };
    for (const auto& c : cases) {
        const auto v = filter->check_request(engines, with_categories(4), c.request);
        EXPECT_EQ(v.param1, c.host);
        EXPECT_EQ(v.param2, "block_by_category 4 in 4");
    }
}

// Inside an intercepted tunnel the inner Host may name anything: the tunnel's host decides.
TEST(CategoryFilters, InsideATunnelTheConnectHostDecides) {
    auto inner = get("allowed.example");
    inner->tunnel_host = "blocked.example";  // as the session stores it, in canonical form
    EXPECT_EQ(flt::request_host(*inner), "blocked.example");
    EXPECT_EQ(flt::request_host(*get("allowed.example")), "allowed.example");

    ostrany::test::temp_dir dir;
    fs::create_directories(dir.path() / "bad");
    auto engines = std::make_shared<flt::engines>();
    engines->custom = cats::txt::kernel_factory({{1, dir.write("bad/domains", "blocked.example\n")}});
    const auto v = flt::cust::factory({"bad"})->check_request(engines, {}, inner);
    EXPECT_EQ(v.action, flt::action::block);
    EXPECT_EQ(v.param1, "blocked.example");
    EXPECT_EQ(flt::cats::factory({4, false})->check_request(engines, with_categories(4), inner).param1,
              "blocked.example");
}

class CustomFilter : public ::testing::Test {
protected:
    void SetUp() override {
        // "a" sorts before "b": both hold games.example; only "b" is blocked by the policies below.
        for (const char* list : {"a", "b", "c"}) fs::create_directories(dir_.path() / list);
        const auto a = dir_.write("a/domains", "games.example\nshared.example\n");
        const auto b = dir_.write("b/hosts", "0.0.0.0 games.example\n0.0.0.0 Parent.Example\n0.0.0.0 ads.shared.example\n");
        const auto c = dir_.write("c/domains", "chat.example\n");
        engines_->custom = cats::txt::kernel_factory({{1, a}, {2, b}, {1, c}});
    }

    ostrany::test::temp_dir dir_;
    std::shared_ptr<flt::engines> engines_ = std::make_shared<flt::engines>();
};

TEST_F(CustomFilter, BlocksWhenAnyOfThePolicysListsHoldsTheHost) {
    const struct {
        flt::cust::rule lists;
        std::string host;
        std::string list;  // empty: passes
    } cases[] = {
        {{"b"}, "games.example", "b"},  // "a" holds it too and sorts first
        {{"a", "b"}, "games.example", "a"},
        {{"b"}, "GAMES.Example", "b"},
        {{"b"}, "www.parent.example", "b"},  // a parent name is listed
        {{"b"}, "parent.example:8080", "b"},
        {{"b"}, "shared.example", ""},       // only a child is listed in b
        {{"b"}, "x.ads.shared.example", "b"},
        {{"c"}, "games.example", ""},
        {{"B"}, "games.example", ""},        // list ids compare exactly
        {{"missing"}, "games.example", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host + " in " + *c.lists.begin());
        const auto filter = flt::cust::factory(c.lists);
        EXPECT_TRUE(filter->active());
        const auto v = filter->check_request(engines_, {}, get(c.host));
        if (c.list.empty()) {
            EXPECT_EQ(v, flt::empty_verdict());
            continue;
        }
        EXPECT_EQ(v.action, flt::action::block);
        EXPECT_EQ(v.filter, flt::filter_cust);
        std::string host = c.host.substr(0, c.host.find(':'));
        for (char& ch : host) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_EQ(v.param1, host);
        EXPECT_EQ(v.param2, c.list);
    }
}

TEST_F(CustomFilter, PassesWithoutListsEngineOrHost) {
    const auto none = flt::cust::factory({});
    EXPECT_FALSE(none->active());
    EXPECT_EQ(none->check_request(engines_, {}, get("games.example")), flt::empty_verdict());

    const auto filter = flt::cust::factory({"b"});
    // The bundle of the first build has no custom lists.
    EXPECT_EQ(filter->check_request(std::make_shared<flt::engines>(), {}, get("games.example")), flt::empty_verdict());
    const auto no_host = request_of("GET / HTTP/1.0\r\n\r\n", br::origin_style);
    EXPECT_EQ(filter->check_request(engines_, {}, no_host).action, flt::action::none);
}

}  // namespace
