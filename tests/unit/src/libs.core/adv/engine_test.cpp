// Rule texts: what builds, what fails with which text, what is ignored, and the decision of each
// phase for requests, endpoint sets and responses as the session builds them.
#include <atomic>
#include <random>
#include <thread>

#include <boost/lexical_cast.hpp>
#include <gtest/gtest.h>

#include "libs.core/adv/acl.hpp"
#include "libs.core/adv/engine.hpp"
#include "tests/unit/src/libs.core/adv/records.hpp"
#include "tests/unit/support/error_of.hpp"

using adv::test::get;
using adv::test::proxy_request;
using adv::test::response;
using adv::test::tunnel_request;
using ostrany::test::error_of;

namespace {

adv::context client(const std::string& address, std::set<std::string> destinations = {""}) {
    adv::context c;
    c.client = address;
    c.destinations = std::move(destinations);
    return c;
}

// "allow", "none" or "deny <rule>".
std::string decide(const std::shared_ptr<adv::engine>& e, const std::shared_ptr<br::request>& request,
                   const std::shared_ptr<br::response>& response, const adv::context& ctx) {
    const auto d = e->evaluate(request, response, ctx);
    switch (d.action) {
        case adv::action::allow: return d.rule.empty() ? "allow" : "allow " + d.rule;
        case adv::action::deny: return "deny " + d.rule;
        default: return d.rule.empty() ? "none" : "none " + d.rule;
    }
}

TEST(RuleText, ConstructionErrors) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http_access deny x", "rules::http_access_factory::create - acl 'x' not defined in line: http_access deny x"},
        {"http_access deny !", "rules::http_access_factory::create - acl '' not defined in line: http_access deny !"},
        {"acl a src 10.0.0.1\nhttp_access deny a !b",
         "rules::http_access_factory::create - acl 'b' not defined in line: http_access deny a !b"},
        {"http_access deny", "rules::http_access_factory::create - cannot parse incomplete http_access line: http_access deny"},
        {"http_reply_access   allow", "rules::http_access_factory::create - cannot parse incomplete http_access line: http_reply_access   allow"},
        {"http_accessx deny all",
         "rules::http_access_factory::create - first element of line must be 'http_access' or 'http_reply_access': http_accessx deny all"},
        {"http_access\tdeny all x",
         "rules::http_access_factory::create - first element of line must be 'http_access' or 'http_reply_access': http_access\tdeny all x"},
        {"http_access Deny all", "rules::http_access_factory::create - action is not 'allow' or 'deny' in line: http_access Deny all"},
        {"aclx y src 10.0.0.1", "acls::factory::create - first element of acl line must be 'acl':aclx y src 10.0.0.1"},
        {"acl a src", "acls::factory::create - cannot parse incomplete acl line:acl a src"},
        {"acl a src 10.0.0.1\nacl b src 10.0.0.2\nacl a dst 10.0.0.3", "acl 'a' is already defined"},
        {"acl all src 10.0.0.1\nacl all dst 10.0.0.1", "acl 'all' is already defined"},
        {"acl a wat 1", "acls::factory::create - unknown type of acl in line:acl a wat 1"},
        {"acl p port 80-90-100", "acls::numeric_acl_factory::create - cannot parse acl value:80-90-100"},
        // The whole line after cleaning is quoted: comment cut, ends trimmed.
        {"  http_access deny nope   # why\r", "rules::http_access_factory::create - acl 'nope' not defined in line: http_access deny nope"},
    };
    for (const auto& [text, error] : cases) EXPECT_EQ(error_of([&] { adv::engine_factory::construct(text); }), error) << text;
    EXPECT_THROW(adv::engine_factory::construct("acl p port abc\nhttp_access deny p"), boost::bad_lexical_cast);
    EXPECT_THROW(adv::engine_factory::construct("acl a src 10.0.0.1/999999999999"), boost::bad_lexical_cast);
    const auto re = error_of([] { adv::engine_factory::construct("acl u url_regex (a)\\1\nhttp_access deny u"); });
    EXPECT_EQ(re.rfind("acls::factory::create - invalid regular expression \"(a)\\1\": ", 0), 0u) << re;
}

TEST(RuleText, IgnoredLinesAndTokens) {
    const auto r = get("http://a.example/");
    const std::vector<std::string> texts = {
        "",
        "\n\n\n",
        "# only a comment\n   # another\n",
        "acl a src 10.0.0.0/8\nacl b dstdomain a.example",
        "HTTP_ACCESS deny x\nACL x src 10.0.0.1",
        "deny everything\nallow all\n",
        "acl x src 10.0.0.1\nhttp_access deny !all x\n",
    };
    for (const auto& text : texts)
        EXPECT_EQ(decide(adv::engine_factory::construct(text), r, nullptr, client("10.0.0.1")), "allow") << text;
}

TEST(RuleText, CommentsStartOnlyAtTheLineStartOrAfterWhiteSpace) {
    const auto e = adv::engine_factory::construct(
        "acl frag url_regex .*x#?top\t#cut\n"
        "acl hash url_regex .*/a#?b.*  # a comment\n"
        "#http_access deny all\n"
        "http_access deny frag\n"
        "http_access deny hash\n");
    EXPECT_EQ(decide(e, get("http://a.example/xtop"), nullptr, client("10.0.0.1")), "deny http_access deny frag");
    EXPECT_EQ(decide(e, get("http://a.example/ab/c"), nullptr, client("10.0.0.1")), "deny http_access deny hash");
    EXPECT_EQ(decide(e, get("http://a.example/a"), nullptr, client("10.0.0.1")), "allow");
}

TEST(RuleText, BlanksSeparateTabsDoNotAndCarriageReturnsAreTrimmed) {
    const auto e = adv::engine_factory::construct(
        "acl   m    method   post\r\n"
        "acl t browser a\tb\r\n"
        "http_access    deny   m\r\n"
        "http_access deny t\r\n");
    EXPECT_EQ(decide(e, proxy_request("POST", "http://a.example/"), nullptr, client("10.0.0.1")), "deny http_access    deny   m");
    EXPECT_EQ(decide(e, proxy_request("PUT", "http://a.example/"), nullptr, client("10.0.0.1")), "allow");
    EXPECT_EQ(decide(e, get("http://a.example/", "User-Agent: a\tb\r\n"), nullptr, client("10.0.0.1")), "deny http_access deny t");
    EXPECT_EQ(decide(e, get("http://a.example/", "User-Agent: a b\r\n"), nullptr, client("10.0.0.1")), "allow");
}

TEST(RuleText, OneCharacterNamesAreAcls) {
    const auto e = adv::engine_factory::construct("acl a src 10.0.0.0/8\nhttp_access deny a\n");
    EXPECT_EQ(decide(e, get("http://a.example/"), nullptr, client("10.1.1.1")), "deny http_access deny a");
    EXPECT_EQ(decide(e, get("http://a.example/"), nullptr, client("192.0.2.1")), "allow");
    const auto n = adv::engine_factory::construct("acl a src 10.0.0.0/8\nhttp_access deny !a\n");
    EXPECT_EQ(decide(n, get("http://a.example/"), nullptr, client("10.1.1.1")), "allow");
    EXPECT_EQ(decide(n, get("http://a.example/"), nullptr, client("192.0.2.1")), "deny http_access deny !a");
}

TEST(RuleText, RulesMayNameAclsDefinedLaterAndAConfiguredAllWins) {
    const auto e = adv::engine_factory::construct("http_access deny lan\nacl lan src 10.0.0.0/8\n");
    EXPECT_EQ(decide(e, get("http://a.example/"), nullptr, client("10.0.0.1")), "deny http_access deny lan");
    const auto all = adv::engine_factory::construct("http_access deny all\nacl all src 10.0.0.0/8\n");
    EXPECT_EQ(decide(all, get("http://a.example/"), nullptr, client("10.0.0.1")), "deny http_access deny all");
    EXPECT_EQ(decide(all, get("http://a.example/"), nullptr, client("192.0.2.1")), "allow");
}

TEST(Evaluation, DenyOutsideTheLanInTheRequestPhase) {
    const auto e = adv::engine_factory::construct("acl lan src 10.0.0.0/8\nhttp_access deny !lan\n");
    EXPECT_EQ(decide(e, get("http://a.example/"), nullptr, client("192.0.2.1")), "deny http_access deny !lan");
    EXPECT_EQ(decide(e, get("http://a.example/"), nullptr, client("10.2.3.4")), "allow");
    EXPECT_EQ(decide(e, get("http://a.example/"), nullptr, client("")), "deny http_access deny !lan");
    // Responses are judged by http_reply_access rules only.
    EXPECT_EQ(decide(e, get("http://a.example/"), response(200), client("192.0.2.1")), "allow");
}

TEST(Evaluation, NothingToJudge) {
    const auto e = adv::engine_factory::construct("http_access deny all\nhttp_reply_access deny all");
    EXPECT_EQ(decide(e, nullptr, nullptr, client("10.0.0.1")), "none");
}

TEST(Evaluation, EachKeywordJudgesItsOwnPhases) {
    const auto e = adv::engine_factory::construct(
        "acl html rep_mime_type text/html\n"
        "acl ok http_status 200\n"
        "http_access allow all\n"
        "http_reply_access deny !html\n"
        "http_reply_access deny !ok\n");
    const auto r = get("http://a.example/");
    const auto ctx = client("10.0.0.1");
    // Request and endpoint phases: the first rule allows; the reply rules are not asked.
    EXPECT_EQ(decide(e, r, nullptr, ctx), "allow http_access allow all");
    EXPECT_EQ(decide(e, r, nullptr, client("10.0.0.1", {"192.0.2.1", "192.0.2.2"})), "allow http_access allow all");
    // Response phase: "allow all" does not stop the reply rules.
    EXPECT_EQ(decide(e, r, response(200, "Content-Type: text/plain\r\n"), ctx), "deny http_reply_access deny !html");
    EXPECT_EQ(decide(e, r, response(201, "Content-Type: text/html\r\n"), ctx), "deny http_reply_access deny !ok");
    EXPECT_EQ(decide(e, r, response(200, "Content-Type: text/html\r\n"), ctx), "allow");

    const auto reply_only = adv::engine_factory::construct("acl html rep_mime_type text/html\nhttp_reply_access deny !html\n");
    EXPECT_EQ(decide(reply_only, r, nullptr, ctx), "allow");
}

TEST(Evaluation, AllowEndsOnlyItsPhase) {
    const auto e = adv::engine_factory::construct(
        "acl office dst 192.0.2.0/24\n"
        "acl search dstdomain .search.example\n"
        "http_access allow search\n"
        "http_access deny office\n");
    const auto r = get("http://www.search.example/");
    EXPECT_EQ(decide(e, r, nullptr, client("10.0.0.1")), "allow http_access allow search");
    EXPECT_EQ(decide(e, r, nullptr, client("10.0.0.1", {"192.0.2.7"})), "allow http_access allow search");
    EXPECT_EQ(decide(e, get("http://other.example/"), nullptr, client("10.0.0.1", {""})), "allow");
    EXPECT_EQ(decide(e, get("http://other.example/"), nullptr, client("10.0.0.1", {"198.51.100.1", "192.0.2.7"})),
              "deny http_access deny office");
}

TEST(Evaluation, ConditionsAreAllRequiredAndStopAtTheFirstThatFails) {
    const auto e = adv::engine_factory::construct(
        "acl lan src 10.0.0.0/8\n"
        "acl p port 80\n"
        "acl get method GET\n"
        "http_access deny lan !p get\n"
        "http_access deny lan p !get\n");
    const auto ctx = client("10.0.0.1");
    EXPECT_EQ(decide(e, get("http://a.example:8080/"), nullptr, ctx), "deny http_access deny lan !p get");
    EXPECT_EQ(decide(e, proxy_request("POST", "http://a.example/"), nullptr, ctx), "deny http_access deny lan p !get");
    EXPECT_EQ(decide(e, get("http://a.example/"), nullptr, ctx), "allow");
    EXPECT_EQ(decide(e, get("http://a.example:8080/"), nullptr, client("192.0.2.1")), "allow");
    // The port acl would throw for a request without style; "lan" fails first and spares it.
    auto unset = get("http://a.example/");
    unset->style = br::style_unset;
    EXPECT_EQ(decide(e, unset, nullptr, client("192.0.2.1")), "allow");
    EXPECT_EQ(error_of([&] { e->evaluate(unset, nullptr, ctx); }),
              "http::is_proxy_request - panic request style is not set in the request object");
}

TEST(Evaluation, HostsInCapitalsDoNotSlipPastDenyRules) {
    const auto e = adv::engine_factory::construct(
        "acl bad dstdom_regex .*bad\\.example\n"
        "acl shop dstdom_regex .*Shop.*\n"
        "acl badurl url_regex https?://bad2\\.example/.*\n"
        "http_access deny bad\n"
        "http_access deny shop\n"
        "http_access deny badurl\n");
    const auto ctx = client("10.0.0.1");
    EXPECT_EQ(decide(e, get("http://BAD.example/"), nullptr, ctx), "deny http_access deny bad");
    EXPECT_EQ(decide(e, tunnel_request("", "BAD.Example", "/"), nullptr, ctx), "deny http_access deny bad");
    EXPECT_EQ(decide(e, proxy_request("CONNECT", "BAD.EXAMPLE:443"), nullptr, ctx), "deny http_access deny bad");
    EXPECT_EQ(decide(e, get("HTTP://BAD2.EXAMPLE/x"), nullptr, ctx), "deny http_access deny badurl");
    EXPECT_EQ(decide(e, get("http://shop.example/"), nullptr, ctx), "allow");
}

TEST(Evaluation, TunnelsAndBracketedAuthorities) {
    const auto e = adv::engine_factory::construct(
        "acl tls port 443\n"
        "acl v6 dstdomain 2001:db8::1\n"
        "acl blocked dstdomain .blocked.example\n"
        "acl connect method CONNECT\n"
        "http_access deny blocked\n"
        "http_access deny v6 !tls\n"
        "http_access deny connect !tls\n");
    auto ctx = client("10.0.0.1");
    EXPECT_EQ(decide(e, proxy_request("CONNECT", "[2001:db8::1]:443"), nullptr, ctx), "allow");
    EXPECT_EQ(decide(e, proxy_request("CONNECT", "[2001:db8::1]:8443"), nullptr, ctx), "deny http_access deny v6 !tls");
    EXPECT_EQ(decide(e, get("http://[2001:db8::1]/"), nullptr, ctx), "deny http_access deny v6 !tls");
    EXPECT_EQ(decide(e, proxy_request("CONNECT", "a.example:22"), nullptr, ctx), "deny http_access deny connect !tls");
    // Inside an intercepted tunnel: the CONNECT host and port decide.
    ctx.connect_port = "443";
    EXPECT_EQ(decide(e, tunnel_request("www.blocked.example", "innocent.example", "/"), nullptr, ctx), "deny http_access deny blocked");
    EXPECT_EQ(decide(e, tunnel_request("2001:db8::1", "[2001:db8::1]", "/"), nullptr, ctx), "allow");
    ctx.connect_port = "8443";
    EXPECT_EQ(decide(e, tunnel_request("2001:db8::1", "[2001:db8::1]:443", "/"), nullptr, ctx), "deny http_access deny v6 !tls");
}

TEST(Evaluation, AnEngineIsSharedByThreadsWithoutALock) {
    std::string text = "acl lan src 10.0.0.0/8\nacl u url_regex .*/x[0-9]+\nacl t rep_mime_type text/html\n";
    for (int i = 0; i < 50; ++i) text += "http_access deny lan u !t\n";
    text += "http_reply_access deny t\n";
    const auto e = adv::engine_factory::construct(text);
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            for (int n = 0; n < 2000; ++n) {
                const bool hit = (n + i) % 2 == 0;
                const auto r = get("http://a.example/" + std::string(hit ? "x1" : "y"));
                const auto d = e->evaluate(r, nullptr, client("10.0.0.1"));
                if ((d.action == adv::action::deny) != hit) ++wrong;
                const auto o = e->evaluate(r, response(200, "Content-Type: text/html\r\n"), client("10.0.0.1"));
                if (o.action != adv::action::deny || o.rule != "http_reply_access deny t") ++wrong;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace

namespace {

// The acls of one type are matched together in one pass per evaluation; the first rule that denies
// must be the one the acls, each asked on its own, name.
TEST(Evaluation, AclsMatchedTogetherAnswerAsEachAlone) {
    std::mt19937 rng(20261216);
    const std::vector<std::string> atoms = {"a", "b", "/", ".", "[ab]", "[^/]*", ".*", "(a|b)", "x?", "\\.", "c+"};
    auto pattern = [&] {
        std::string p;
        for (int n = 1 + static_cast<int>(rng() % 4); n > 0; --n) p += atoms[rng() % atoms.size()];
        return p;
    };
    for (int round = 0; round < 30; ++round) {
        std::string text;
        std::vector<std::string> lines;
        for (int k = 0; k < 5; ++k) {
            std::string line = std::string("acl u") + std::to_string(k) + (k % 2 ? " url_regex" : " browser");
            for (int n = 1 + static_cast<int>(rng() % 4); n > 0; --n) line += " " + pattern();
            lines.push_back(line);
            text += line + "\n";
        }
        for (int k = 0; k < 5; ++k) text += "http_access deny u" + std::to_string(k) + "\n";
        std::shared_ptr<adv::engine> e;
        try {
            e = adv::engine_factory::construct(text);
        } catch (const std::runtime_error&) {
            continue;
        }
        std::vector<std::shared_ptr<adv::acl>> alone;
        for (const auto& l : lines) alone.push_back(acls::factory::create(l));
        for (int i = 0; i < 100; ++i) {
            std::string path;
            for (int n = static_cast<int>(rng() % 6); n > 0; --n) path += "ab/.c"[rng() % 5];
            const auto r = get("http://h.example/" + path, "User-Agent: " + (path.empty() ? std::string("a") : path) + "\r\n");
            const auto ctx = client("10.0.0.1");
            std::string expected = "allow";
            for (int k = 0; k < 5; ++k) {
                if (alone[k]->match(r, nullptr, ctx)) {
                    expected = "deny http_access deny u" + std::to_string(k);
                    break;
                }
            }
            ASSERT_EQ(decide(e, r, nullptr, ctx), expected) << text << path;
        }
    }
}

}  // namespace
