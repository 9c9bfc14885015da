// The hash-blocklist, URL-list, application, safe-browsing and geo-IP filters of the request chain.
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs.core/ads/kernel.hpp"
#include "libs.core/blacklist/blacklist.hpp"
#include "libs.core/flt/engines.hpp"
#include "libs.core/flt/list_filters.hpp"
#include "libs.core/flt/reputation_filters.hpp"
#include "libs.core/geoip/geoip.hpp"
#include "libs.core/gsb/checker.hpp"
#include "libs.core/protocol/factory.hpp"
#include "tests/unit/support/error_of.hpp"
#include "tests/unit/support/temp_dir.hpp"

namespace {

using ostrany::test::error_of;

std::shared_ptr<br::request> request_of(const std::string& head, std::int32_t style = br::proxy_style) {
    auto r = std::make_shared<br::request>();
    http::factory::construct_request(head, style, r);
    return r;
}

// A blocklist that lists exact texts, answering a digest made of the text's length.
class listed_texts final : public blacklist::imatcher {
public:
    explicit listed_texts(std::set<std::string> texts) : texts_(std::move(texts)) {}
    blacklist::result match(std::string_view text) const override {
        asked.emplace_back(text);
        for (const auto& t : texts_)
            if (text.starts_with(t)) return {true, std::string(64, 'A')};
        return {};
    }
    mutable std::vector<std::string> asked;

private:
    std::set<std::string> texts_;
};

}  // namespace

TEST(BlocklistFilter, TriesTheCanonicalFormAndReportsTheUrlAsSent) {
    auto engines = std::make_shared<flt::engines>();
    auto iwf = std::make_shared<listed_texts>(std::set<std::string>{"http://host.test/bad", "https://tunnel.test"});
    engines->iwf = iwf;
    const auto f = flt::blt::factory(flt::filter_iwf, true);
    const struct {
        std::string head;
        std::string param1;  // empty: passes
    } cases[] = {
        {"GET http://host.test/bad/x HTTP/1.1\r\n\r\n", "http://host.test/bad/x"},
        {"GET HTTP://HOST.test:80/bad HTTP/1.1\r\n\r\n", "HTTP://HOST.test:80/bad"},
        {"GET http://host.test:8080/bad HTTP/1.1\r\n\r\n", ""},
        {"GET http://host.test/BAD HTTP/1.1\r\n\r\n", ""},  // the path keeps its case
        // Spellings the origin reads as the listed page.
        {"GET http://u@host.test./bad HTTP/1.1\r\n\r\n", "http://u@host.test./bad"},
        {"GET http://host.test/%62%61d HTTP/1.1\r\n\r\n", "http://host.test/%62%61d"},
        {"GET http://host.test//bad HTTP/1.1\r\n\r\n", "http://host.test//bad"},
        {"GET http://host.test/z/../bad HTTP/1.1\r\n\r\n", "http://host.test/z/../bad"},
        {"GET http://host.test/./bad HTTP/1.1\r\n\r\n", "http://host.test/./bad"},
        {"CONNECT tunnel.test:443 HTTP/1.1\r\n\r\n", "https://tunnel.test"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head);
        const auto v = f->check_request(engines, {}, request_of(c.head));
        EXPECT_EQ(v.param1, c.param1);
        if (!c.param1.empty()) {
            EXPECT_EQ(v.filter, flt::filter_iwf);
            EXPECT_EQ(v.param2, std::string(64, 'A'));
        }
    }
    // The CTIRU filter asks its own engine only.
    EXPECT_EQ(flt::blt::factory(flt::filter_ctiru, true)
                  ->check_request(engines, {}, request_of("GET http://host.test/bad HTTP/1.1\r\n\r\n"))
                  .action,
              flt::action::none);
    // Off for the policy: nothing is asked.
    iwf->asked.clear();
    EXPECT_FALSE(flt::blt::factory(flt::filter_iwf, false)->active());
    flt::blt::factory(flt::filter_iwf, false)->check_request(engines, {}, request_of("GET http://host.test/bad HTTP/1.1\r\n\r\n"));
    EXPECT_TRUE(iwf->asked.empty());
}

TEST(ListFilters, FactoryTexts) {
    EXPECT_EQ(error_of([] { flt::blt::factory(1, true); }), "flt::blt::factory - wrong filter type 1");
    EXPECT_EQ(error_of([] { flt::urlb::factory(7, {"x"}); }), "flt::urlb::factory - wrong filter type 7");
    EXPECT_EQ(error_of([] { flt::app::factory({"list/"}); }),
              "match::matcher_apps - either app or list is empty in spec");
    EXPECT_EQ(error_of([] { flt::app::factory({"a/b/c"}); }),
              "match::matcher_apps - app spec is incorrect, must be list/app");
    EXPECT_FALSE(flt::urlb::factory(flt::filter_ads, {})->active());
    EXPECT_TRUE(flt::urlb::factory(flt::filter_prv, {"x"})->active());
}

TEST(UrlListFilter, RequestInfo) {
    const struct {
        std::string headers;
        std::string referer;
        bool xhr;
    } cases[] = {
        {"", "", false},
        {"Referer: page.test/p\r\n", "http://page.test/p", false},
        {"referer: https://page.test/\r\n", "https://page.test/", false},
        {"Referer: about:blank\r\n", "about:blank", false},
        {"X-Requested-With: xmlhttprequest\r\n", "", true},
        {"X-Requested-With: XMLHTTPREQUEST\r\n", "", true},
        {"X-Requested-With: XMLHttpRequests\r\n", "", false},
        {"X-Requested-With: XMLHttpReques\r\n", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.headers);
        const auto info = flt::urlb::request_info(
            request_of("GET http://Ads.test:81/a.js HTTP/1.1\r\nAccept: */*\r\n" + c.headers + "\r\n"));
        EXPECT_EQ(info.url, "http://ads.test:81/a.js");
        EXPECT_EQ(info.host, "ads.test");
        EXPECT_EQ(info.referer, c.referer);
        EXPECT_EQ(info.content_type, "");
        EXPECT_EQ(info.accept, "*/*");
        EXPECT_EQ(info.xmlhttprequest, c.xhr);
        EXPECT_FALSE(info.document_hint);
    }
}

TEST(UrlListFilter, AsksThePolicysListsOfItsKernel) {
    ostrany::test::temp_dir d;
    auto engines = std::make_shared<flt::engines>();
    engines->adblock = ads::block::kernel_factory({{"b_list", d.write("b", "/banner/\n")},
                                                   {"a_list", d.write("a", "||ads.test^$third-party\n")}});
    const auto head = "GET http://ads.test/banner/1 HTTP/1.1\r\nReferer: page.test/\r\n\r\n";
    auto v = flt::urlb::factory(flt::filter_ads, {"a_list", "b_list"})->check_request(engines, {}, request_of(head));
    EXPECT_EQ(v.filter, flt::filter_ads);
    EXPECT_EQ(v.param1, "a_list");
    EXPECT_EQ(v.param2, "||ads.test^");
    v = flt::urlb::factory(flt::filter_ads, {"b_list"})->check_request(engines, {}, request_of(head));
    EXPECT_EQ(v.param1, "b_list");
    EXPECT_EQ(flt::urlb::factory(flt::filter_ads, {"other"})->check_request(engines, {}, request_of(head)).action,
              flt::action::none);
    // The privacy filter asks the privacy kernel, absent here.
    EXPECT_EQ(flt::urlb::factory(flt::filter_prv, {"a_list"})->check_request(engines, {}, request_of(head)).action,
              flt::action::none);
    flt::scan_context excluded;
    excluded.enabled.reset(flt::filter_ads);
    EXPECT_EQ(flt::urlb::factory(flt::filter_ads, {"b_list"})->check_request(engines, excluded, request_of(head)).action,
              flt::action::none);
}

TEST(ApplicationFilter, KindsOfSpecifications) {
    const auto engines = std::make_shared<flt::engines>();
    const auto r = request_of("GET http://a.test/ HTTP/1.1\r\n\r\n");
    const struct {
        std::string spec, app, description;  // description empty: passes
    } cases[] = {
        {"chat/talk", "chat/talk", "exact chat/talk"},
        {"chat/*", "chat/talk", "anyapp chat"},
        {"*/talk", "games/talk", "anylist talk"},
        {"talk", "other/talk", "anylist talk"},
        {"talk", "talk", "exact old style talk"},
        {"chat/talk", "chat/other", ""},
        {"chat/*", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spec + " " + c.app);
        const auto f = flt::app::factory({c.spec});
        flt::scan_context context;
        context.app = c.app;
        for (const auto& v : {f->check_request(engines, context, r), f->check_endpoints(engines, context, r, {})}) {
            EXPECT_EQ(v.param2, c.description);
            if (!c.description.empty()) {
                EXPECT_EQ(v.filter, flt::filter_app);
                EXPECT_EQ(v.param1, c.app);
            }
        }
    }
    EXPECT_FALSE(flt::app::factory({})->active());
}

namespace {

class answers final : public gsb::ichecker {
public:
    explicit answers(gsb::check_result r) : r_(std::move(r)) {}
    gsb::check_result check(const std::string& url) override {
        asked.push_back(url);
        return r_;
    }
    std::vector<std::string> asked;

private:
    gsb::check_result r_;
};

class countries final : public geoip::engine {
public:
    std::string lookup(std::string_view address) const override {
        if (address == "192.0.2.1") return "FR";
        if (address == "192.0.2.2") return "DE";
        if (address == "192.0.2.3") return "-";
        if (address == "192.0.2.4") return "";
        throw std::invalid_argument("not an address");
    }
};

}  // namespace

TEST(SafeBrowsingFilter, TextsAndFailingOpen) {
    auto engines = std::make_shared<flt::engines>();
    const auto f = flt::gsb::factory(true);
    auto unsafe = std::make_shared<answers>(gsb::check_result{false, "", "MALWARE on ANY_PLATFORM", ""});
    engines->gsb = unsafe;
    auto v = f->check_request(engines, {}, request_of("CONNECT bad.test:443 HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(v.filter, flt::filter_gsb);
    EXPECT_EQ(v.param1, "GSB blocking: MALWARE on ANY_PLATFORM");
    EXPECT_EQ(v.param2, "none");
    EXPECT_EQ(unsafe->asked, std::vector<std::string>{"https://bad.test"});

    engines->gsb = std::make_shared<answers>(gsb::check_result{true, "", "", "connection refused"});
    v = f->check_request(engines, {}, request_of("GET http://a.test/ HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(v.action, flt::action::none);
    EXPECT_EQ(v.debug, "connection refused");

    // Off for the policy, or no client: nothing is asked.
    unsafe->asked.clear();
    engines->gsb = unsafe;
    EXPECT_EQ(flt::gsb::factory(false)->check_request(engines, {}, request_of("GET http://a.test/ HTTP/1.1\r\n\r\n")).action,
              flt::action::none);
    EXPECT_TRUE(unsafe->asked.empty());
}

TEST(GeoFilter, WalksTheAddresses) {
    auto engines = std::make_shared<flt::engines>();
    engines->geoip = std::make_shared<countries>();
    const auto r = request_of("GET http://a.test/ HTTP/1.1\r\n\r\n");
    const struct {
        std::set<std::string> blocked;
        std::vector<std::string> addresses;
        std::string param1, param2;  // empty: passes
    } cases[] = {
        {{"DE"}, {"", "-", "192.0.2.1", "192.0.2.2"}, "GEOIP blocked DE", "192.0.2.2"},
        {{"DE", "FR"}, {"192.0.2.1", "192.0.2.2"}, "GEOIP blocked FR", "192.0.2.1"},
        {{"DE"}, {"192.0.2.4"}, "", ""},
        {{"-"}, {"192.0.2.3"}, "GEOIP blocked -", "192.0.2.3"},
        {{"FR"}, {"192.0.2.3"}, "", ""},
    };
    for (const auto& c : cases) {
        const auto v = flt::geo::factory(c.blocked)->check_endpoints(engines, {}, r, c.addresses);
        EXPECT_EQ(v.param1, c.param1);
        EXPECT_EQ(v.param2, c.param2);
    }
    EXPECT_FALSE(flt::geo::factory({})->active());
    // A text that is no address is the engine's error.
    EXPECT_THROW(flt::geo::factory({"DE"})->check_endpoints(engines, {}, r, {"x"}), std::invalid_argument);
}
