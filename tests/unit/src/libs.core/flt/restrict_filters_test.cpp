// The header-adding filters (tenants, YouTube) and the antivirus filter: which requests get which
// headers, tags and details, and which responses are sent for scanning.
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs.core/adult/adapter.hpp"
#include "libs.core/av/client/client.hpp"
#include "libs.core/flt/av_filter.hpp"
#include "libs.core/flt/engines.hpp"
#include "libs.core/flt/restrict_filters.hpp"
#include "libs.core/pack/pack.hpp"
#include "libs.core/protocol/factory.hpp"
#include "libs.core/protocol/target.hpp"

namespace {

std::shared_ptr<br::request> request_of(const std::string& method, const std::string& url,
                                        const std::string& fields = "") {
    auto r = std::make_shared<br::request>();
    http::factory::construct_request(method + " " + url + " HTTP/1.1\r\n" + fields + "\r\n", br::proxy_style, r);
    return r;
}

std::string header(const br::request& r, const std::string& name) {
    const auto all = r.headers.get_all(name);
    if (all.size() > 1) return "<" + std::to_string(all.size()) + " copies>";
    return all.empty() ? "" : all.front();
}

flt::tenants::rule everything() {
    flt::tenants::rule r;
    r.ms_restrict_tenants = "contoso.example";
    r.ms_restrict_context = "ctx-1";
    r.ms_restrict_policy = "pol-2";
    r.block_ms_consumer_applications = true;
    r.chatgpt_allowed_workspaces = "ws-9";
    r.chatgpt_block_anonymous = true;
    r.chatgpt_anonymous_urls = {"https://chatgpt.com/?anon", "http://chatgpt.com/anon"};
    r.google_apps_allowed_domains = "corp.example";
    return r;
}

flt::scan_context excluded() {
    flt::scan_context c;
    c.enabled.reset();  // headers do not depend on what filtering is enabled
    return c;
}

TEST(TenantsFilter, HeadersTagsAndDetailsByHost) {
    const auto engines = std::make_shared<flt::engines>();
    const auto f = flt::tenants::factory(everything());
    const struct {
        std::string method, url;
        std::vector<std::pair<std::string, std::string>> headers;  // expected
        std::string tags, details;
    } cases[] = {
        {"GET", "http://login.microsoftonline.com/",
         {{"Restrict-Access-To-Tenants", "contoso.example"},
          {"Restrict-Access-Context", "ctx-1"},
          {"sec-Restrict-Tenant-Access-Policy", "ctx-1:pol-2"}},
         "ms_tenants_v1|ms_tenants_v2", "login.microsoftonline.com|login.microsoftonline.com"},
        {"POST", "http://LOGIN.windows.net/x", {{"Restrict-Access-Context", "ctx-1"}}, "ms_tenants_v1|ms_tenants_v2",
         "login.windows.net|login.windows.net"},
        // The version 2 value replaces the consumer block's.
        {"GET", "http://login.live.com/", {{"sec-Restrict-Tenant-Access-Policy", "ctx-1:pol-2"}},
         "ms_consumer|ms_tenants_v2", "login.live.com|login.live.com"},
        {"GET", "http://mail.google.com/", {{"X-GoogApps-Allowed-Domains", "corp.example"}}, "google_apps",
         "mail.google.com,corp.example"},
        {"GET", "http://google.com/", {{"X-GoogApps-Allowed-Domains", "corp.example"}}, "google_apps",
         "google.com,corp.example"},
        {"GET", "http://notgoogle.com/", {{"X-GoogApps-Allowed-Domains", ""}}, "", ""},
        {"GET", "http://chatgpt.com/c/1", {{"ChatGPT-Allowed-Workspace-Id", "ws-9"}}, "chatgpt_workspaces",
         "chatgpt.com,ws-9"},
        {"GET", "http://www.example.com/", {{"Restrict-Access-Context", ""}}, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto r = request_of(c.method, c.url);
        const auto v = f->check_request(engines, excluded(), r);
        EXPECT_EQ(v.action, c.tags.empty() ? flt::action::none : flt::action::modify);
        EXPECT_EQ(v.filter, c.tags.empty() ? 0u : std::uint32_t{flt::filter_tenants});
        EXPECT_EQ(v.param1, c.tags);
        EXPECT_EQ(v.param2, c.details);
        for (const auto& [name, value] : c.headers) EXPECT_EQ(header(*r, name), value) << name;
    }
}

TEST(TenantsFilter, BrowserCopiesAreReplacedNotDoubled) {
    const auto engines = std::make_shared<flt::engines>();
    const auto r = request_of("GET", "http://login.microsoft.com/",
                              "Restrict-Access-To-Tenants: evil.example\r\nrestrict-access-to-tenants: *\r\n"
                              "Sec-Restrict-Tenant-Access-Policy: none\r\n");
    flt::tenants::factory(everything())->check_request(engines, excluded(), r);
    EXPECT_EQ(header(*r, "Restrict-Access-To-Tenants"), "contoso.example");
    EXPECT_EQ(header(*r, "sec-Restrict-Tenant-Access-Policy"), "ctx-1:pol-2");
}

TEST(TenantsFilter, AnonymousChatIsBlockedInAnyCase) {
    const auto engines = std::make_shared<flt::engines>();
    const auto f = flt::tenants::factory(everything());
    const auto r = request_of("GET", "HTTP://ChatGPT.com/ANON/x");
    const auto v = f->check_request(engines, excluded(), r);
    EXPECT_EQ(v.action, flt::action::block);
    EXPECT_EQ(v.filter, std::uint32_t{flt::filter_tenants});
    EXPECT_EQ(v.param1, "chatgpt_anon_block");
    EXPECT_EQ(v.param2, "url " + http::get_full_url(r) + " starts with http://chatgpt.com/anon");
    EXPECT_EQ(header(*r, "ChatGPT-Allowed-Workspace-Id"), "");
}

TEST(TenantsFilter, SafeSearchOnlyForGetAndPost) {
    auto engines = std::make_shared<flt::engines>();
    engines->safe_search = adult::adapter::engine_factory(
        "safe_search", {{"google", {"google."}, {"/search?"}, "&safe=active"}});
    auto rule = everything();
    rule.enable_safe_search = true;
    const auto f = flt::tenants::factory(rule);
    for (const std::string method : {"GET", "post", "HEAD"}) {
        SCOPED_TRACE(method);
        const auto r = request_of(method, "http://www.google.com/search?q=x");
        const auto v = f->check_request(engines, excluded(), r);
        const bool applies = method != "HEAD";
        EXPECT_EQ(r->url, applies ? "http://www.google.com/search?q=x&safe=active" : "http://www.google.com/search?q=x");
        EXPECT_EQ(v.param1, applies ? "ssearch|google_apps" : "google_apps");
        EXPECT_EQ(v.param2, applies ? "google,safe_search|www.google.com,corp.example" : "www.google.com,corp.example");
    }
}

TEST(TenantsFilter, FactoryRefusesWhatCannotWork) {
    auto anon = everything();
    anon.chatgpt_anonymous_urls.clear();
    auto context = everything();
    context.ms_restrict_tenants.clear();
    context.ms_restrict_policy.clear();
    const std::pair<flt::tenants::rule, std::string> cases[] = {
        {anon, "br::flt::tenants::filter - anonymous chatgpt urls set is empty"},
        {context, "br::flt::tenants::filter - ms restrict context is set but v1 or v2 restrictions are empty"},
    };
    for (const auto& [rule, text] : cases) {
        try {
            flt::tenants::factory(rule);
            ADD_FAILURE() << text;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), text);
        }
    }
}

TEST(YouTubeFilter, ModesMethodsAndHosts) {
    const auto engines = std::make_shared<flt::engines>();
    const struct {
        flt::yt::mode mode;
        std::string method, url, header;
    } cases[] = {
        {2, "GET", "http://www.youtube.com/watch?v=1", "Strict"},
        {2, "pOsT", "http://youtubei.googleapis.com/", "Strict"},
        {1, "GET", "http://M.YouTube.com/", "Moderate"},
        {1, "GET", "http://www.youtube-nocookie.com/embed", "Moderate"},
        {2, "HEAD", "http://www.youtube.com/", ""},
        {2, "GET", "http://youtube.com/", ""},
        {0, "GET", "http://www.youtube.com/", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url + " " + c.method);
        const auto f = flt::yt::factory(c.mode);
        EXPECT_EQ(f->active(), c.mode != 0);
        const auto r = request_of(c.method, c.url, "YouTube-Restrict: Off\r\nyoutube-restrict: off\r\n");
        const auto v = f->check_request(engines, excluded(), r);
        EXPECT_EQ(header(*r, "YouTube-Restrict"), c.header.empty() ? "<2 copies>" : c.header);
        EXPECT_EQ(v.param1, c.header.empty() ? "" : "yt_enforce");
        EXPECT_EQ(v.param2, c.header.empty() ? "" : http::detail::to_lower(http::get_host(r)));
    }
}

// Answers what the test tells it and counts what it was sent.
class recording_client final : public av::client {
public:
    av::result answer;
    std::vector<std::string> sent;
    using av::client::scan_buf;
    av::result scan_buf(const void* data, std::size_t length) override {
        sent.emplace_back(static_cast<const char*>(data), length);
        return answer;
    }
    av::result scan_mem(const std::string&) override { return answer; }
    av::result scan_file(const std::string&) override { return answer; }
};

std::shared_ptr<br::response> response_of(int code, const std::string& type, const std::string& body) {
    auto r = std::make_shared<br::response>();
    http::factory::construct_response("HTTP/1.1 " + std::to_string(code) + " X\r\nContent-Type: " + type + "\r\n\r\n", r);
    r->body = std::make_shared<std::string>(body);
    return r;
}

TEST(AntivirusFilter, ShouldScanByModeTargetsAndExclusions) {
    flt::av::rule r;
    r.targets = {"application/"};
    r.exclusions = {"application/json"};
    const struct {
        std::uint64_t mode;
        std::string type;
        bool scanned;
    } cases[] = {
        {1, "application/pdf", true},   {1, "application/json", false}, {1, "text/html", false},
        {2, "text/html", true},         {2, "application/json", false}, {0, "application/pdf", false},
        {3, "application/pdf", false},
    };
    for (const auto& c : cases) {
        r.mode = c.mode;
        EXPECT_EQ(flt::av::factory(r)->should_scan(c.type), c.scanned) << c.mode << " " << c.type;
    }
    r.mode = 2;
    r.exclusions = {""};  // an empty entry is a prefix of everything
    EXPECT_FALSE(flt::av::factory(r)->should_scan("text/html"));
}

TEST(AntivirusFilter, VerdictsOfTheService) {
    auto engines = std::make_shared<flt::engines>();
    auto client = std::make_shared<recording_client>();
    engines->av = client;
    flt::av::rule r;
    r.mode = 2;
    r.exclusions.clear();
    const auto req = request_of("GET", "http://a.example/");
    const struct {
        av::result answer;
        bool fail_safe;
        std::string param1, param2;
    } cases[] = {
        {{false, "Eicar-Test-Signature"}, false, "antivirus_block", "Eicar-Test-Signature"},
        {{true, "rpc scan error: 1722"}, false, "", ""},
        {{true, "rpc scan error: 1722"}, true, "antivirus_failsafe", "rpc scan error: 1722"},
        {{true, ""}, true, "", ""},
    };
    for (const auto& c : cases) {
        r.fail_safe = c.fail_safe;
        client->answer = c.answer;
        const auto v = flt::av::factory(r)->check_response(engines, {}, req, response_of(200, "text/plain", "data"));
        EXPECT_EQ(v.param1, c.param1) << c.answer.reason;
        EXPECT_EQ(v.param2, c.param2) << c.answer.reason;
        EXPECT_EQ(v.action, c.param1.empty() ? flt::action::none : flt::action::block);
        // A pass without a clean answer says why, so the chain counts it as a failure.
        EXPECT_EQ(v.debug, c.answer.safe && !c.fail_safe ? c.answer.reason : "") << c.answer.reason;
    }
    client->sent.clear();
    const auto f = flt::av::factory(r);
    for (int code : {304, 404}) {
        EXPECT_FALSE(f->wants_body(response_of(code, "text/plain", "x")));
        EXPECT_EQ(f->check_response(engines, {}, req, response_of(code, "text/plain", "x")), flt::empty_verdict());
    }
    EXPECT_EQ(f->check_response(engines, {}, req, response_of(200, "text/plain", "")), flt::empty_verdict());
    flt::scan_context off;
    off.enabled.reset(flt::filter_av);
    EXPECT_EQ(f->check_response(engines, off, req, response_of(200, "text/plain", "x")), flt::empty_verdict());
    EXPECT_TRUE(client->sent.empty());
    EXPECT_TRUE(f->wants_body(response_of(200, "text/plain", "x")));
}

// The service sees the body the browser will (its codings undone); a body it cannot see whole gets
// no clean answer.
TEST(AntivirusFilter, ScansTheDecodedBodyAndWantsItWhole) {
    auto engines = std::make_shared<flt::engines>();
    auto client = std::make_shared<recording_client>();
    engines->av = client;
    flt::av::rule r;
    r.mode = 2;
    r.exclusions.clear();
    r.maxsize = 1000;
    const auto req = request_of("GET", "http://a.example/");
    auto pack = [](const char* coding, const std::string& text) {
        return pack::factory::create(coding, pack::options{UINT64_MAX, false})->pack(text);
    };
    const std::string data = "file contents";
    const struct {
        std::string fields;
        std::string body;
        bool cut;
        std::string sent;     // what the service gets; "" for no call
        std::string reason;   // the scan without a clean answer; "" when the service answers
    } cases[] = {
        {"Content-Encoding: deflate\r\n", pack("deflate", data), false, data, ""},
        {"Content-Encoding: br\r\n", pack("br", data), false, data, ""},
        {"Content-Encoding: gzip, zstd\r\n", pack("zstd", pack("gzip", data)), false, data, ""},
        {"Content-Encoding: compress\r\n", data, false, "", "unscannable content coding compress"},
        {"", std::string(1001, 'x'), false, "", "larger than the scan limit"},
        {"Content-Encoding: gzip\r\n", pack("gzip", std::string(5000, 'x')), false, "", "larger than the scan limit"},
        {"", data, true, "", "larger than the scan limit"},  // the rest was not held
        {"Content-Range: bytes 0-12/13\r\n", data, false, data, ""},
        // A piece is scanned like any body; only a clean answer on it is doubtful.
        {"Content-Range: bytes 0-12/99\r\n", data, false, data, "partial content"},
        {"Content-Range: bytes 5-17/18\r\n", data, false, data, "partial content"},
        {"Content-Range: bytes 0-12/*\r\n", data, false, data, "partial content"},
        {"Content-Range: nonsense\r\n", data, false, data, "partial content"},
    };
    for (const bool fail_safe : {true, false}) {
        r.fail_safe = fail_safe;
        const auto f = flt::av::factory(r);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.fields + (fail_safe ? " fail-safe" : " fail-open"));
            client->sent.clear();
            client->answer = {true, ""};
            auto response = std::make_shared<br::response>();
            http::factory::construct_response(
                "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n" + c.fields + "\r\n", response);
            response->body = std::make_shared<std::string>(c.body);
            response->body_cut = c.cut;
            const auto v = f->check_response(engines, {}, req, response);
            EXPECT_EQ(client->sent, c.sent.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.sent});
            if (c.reason.empty()) {
                EXPECT_EQ(v.action, flt::action::none);
            } else if (fail_safe) {
                EXPECT_EQ(v.action, flt::action::block);
                EXPECT_EQ(v.param1, "antivirus_failsafe");
                EXPECT_EQ(v.param2, c.reason);
            } else {
                EXPECT_EQ(v.action, flt::action::none);
                EXPECT_EQ(v.debug, c.reason);
            }
        }
    }
}


// Answers "Marked" for a buffer that holds MARK, clean otherwise; keeps what it got and for whom.
class marking_client final : public av::client {
public:
    std::vector<std::string> sent;
    std::vector<std::string> callers;
    av::result scan_buf(const void* data, std::size_t length) override { return scan_buf(data, length, "-"); }
    av::result scan_buf(const void* data, std::size_t length, const std::string& who) override {
        sent.emplace_back(static_cast<const char*>(data), length);
        callers.push_back(who);
        if (sent.back().find("MARK") != std::string::npos) return {false, "Marked"};
        return {};
    }
    av::result scan_mem(const std::string&) override { return {}; }
    av::result scan_file(const std::string&) override { return {}; }
};

std::string byteranges(const std::vector<std::pair<std::string, std::string>>& parts) {
    std::string body = "preamble\r\n";
    for (const auto& [fields, data] : parts) body += "--B\r\n" + fields + "\r\n" + data + "\r\n";
    return body + "--B--\r\n";
}

// Every answer of a scanned type is scanned whatever its status and Content-Range; a found signature
// blocks, fail-safe or not, and only a clean piece short of the whole file is doubtful. The parts of
// a byteranges answer are joined where their ranges meet.
TEST(AntivirusFilter, ScansPiecesAndJoinsByteranges) {
    auto engines = std::make_shared<flt::engines>();
    auto client = std::make_shared<marking_client>();
    engines->av = client;
    flt::av::rule r;
    r.mode = 1;
    r.targets = {"application/"};
    r.exclusions.clear();
    const auto req = request_of("GET", "http://a.example/");
    const std::string multi = "Content-Type: multipart/byteranges; boundary=B\r\n";
    const std::string octets = "Content-Type: application/octet-stream\r\n";
    auto range = [](const std::string& r) { return "Content-Range: bytes " + r + "\r\n"; };
    const struct {
        const char* name;
        int code;
        std::string fields;
        std::string body;
        std::vector<std::string> sent;
        const char* outcome;  // "block", "doubt" (a clean piece) or "clean"
    } cases[] = {
        {"a Content-Range on a 200", 200, octets + range("5-10/231"), "xxMARKxx", {"xxMARKxx"}, "block"},
        {"a piece holding the signature", 206, octets + range("10-17/100"), "xxMARKxx", {"xxMARKxx"}, "block"},
        {"an unknown length", 206, octets + range("0-7/*"), "xxMARKxx", {"xxMARKxx"}, "block"},
        {"a clean piece", 206, octets + range("10-17/100"), "xxxxxxxx", {"xxxxxxxx"}, "doubt"},
        {"a 206 without a range", 206, octets, "xxxxxxxx", {"xxxxxxxx"}, "doubt"},
        {"a whole piece", 206, octets + range("0-7/8"), "xxxxxxxx", {"xxxxxxxx"}, "clean"},
        {"parts that meet", 206, multi,
         byteranges({{octets + range("0-3/8"), "xxMA"}, {octets + range("4-7/8"), "RKyy"}}), {"xxMARKyy"}, "block"},
        {"parts out of order", 206, multi,
         byteranges({{octets + range("4-7/8"), "RKyy"}, {octets + range("0-3/8"), "xxMA"}}), {"xxMARKyy"}, "block"},
        {"the whole file in clean parts", 206, multi,
         byteranges({{octets + range("0-3/8"), "xxxx"}, {octets + range("4-7/8"), "yyyy"}}), {"xxxxyyyy"}, "clean"},
        {"parts apart", 206, multi,
         byteranges({{octets + range("0-3/20"), "xxMA"}, {octets + range("10-13/20"), "RKyy"}}), {"xxMA", "RKyy"},
         "doubt"},
        {"overlapping parts, the later one's bytes kept", 206, multi,
         byteranges({{octets + range("0-5/10"), "xxMAzz"}, {octets + range("4-9/10"), "RKyyyy"}}),
         {"xxMARKyyyy"}, "block"},
        {"a part of a type not scanned", 206, multi,
         byteranges({{"Content-Type: text/plain\r\n" + range("0-3/8"), "xxMA"}, {octets + range("4-7/8"), "RKyy"}}),
         {"RKyy"}, "doubt"},
        {"a part whose length is not its range's", 206, multi,
         byteranges({{octets + range("0-9/12"), "xxMA"}, {octets + range("10-11/12"), "RK"}}), {"xxMA", "RK"},
         "doubt"},
        {"no delimiter", 206, multi, "xxMARKxx", {"xxMARKxx"}, "block"},
    };
    for (const bool fail_safe : {false, true}) {
        r.fail_safe = fail_safe;
        const auto f = flt::av::factory(r);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (fail_safe ? ", fail-safe" : ", fail-open"));
            client->sent.clear();
            auto response = std::make_shared<br::response>();
            http::factory::construct_response(
                "HTTP/1.1 " + std::to_string(c.code) + " X\r\n" + c.fields + "\r\n", response);
            EXPECT_TRUE(f->wants_body(response));
            response->body = std::make_shared<std::string>(c.body);
            const auto v = f->check_response(engines, {}, req, response);
            const std::string outcome = c.outcome;
            EXPECT_EQ(client->sent, c.sent);
            if (outcome == "block") {
                EXPECT_EQ(v.action, flt::action::block);
                EXPECT_EQ(v.param1, "antivirus_block");
                EXPECT_EQ(v.param2, "Marked");
            } else if (outcome == "doubt" && fail_safe) {
                EXPECT_EQ(v.action, flt::action::block);
                EXPECT_EQ(v.param1, "antivirus_failsafe");
                EXPECT_EQ(v.param2, "partial content");
            } else {
                EXPECT_EQ(v.action, flt::action::none);
                EXPECT_EQ(v.debug, outcome == "doubt" ? "partial content" : "");
            }
        }
    }
    // A part without a type of its own is of the answer's type: scanned where that type is.
    auto untyped = std::make_shared<br::response>();
    http::factory::construct_response("HTTP/1.1 206 X\r\n" + multi + "\r\n", untyped);
    untyped->body = std::make_shared<std::string>(byteranges({{range("0-3/8"), "xxMA"}, {range("4-7/8"), "RKyy"}}));
    flt::av::rule every = r;
    every.mode = 2;
    EXPECT_EQ(flt::av::factory(every)->check_response(engines, {}, req, untyped).param1, "antivirus_block");
    EXPECT_EQ(flt::av::factory(r)->check_response(engines, {}, req, untyped), flt::empty_verdict());

    // The calls go out in the name of the user, else of the address.
    client->callers.clear();
    flt::scan_context who;
    who.user_ip = "192.0.2.7";
    const auto f = flt::av::factory(r);
    f->check_response(engines, who, req, response_of(200, "application/pdf", "x"));
    who.user_name = "alice";
    f->check_response(engines, who, req, response_of(200, "application/pdf", "x"));
    EXPECT_EQ(client->callers, (std::vector<std::string>{"192.0.2.7", "alice"}));
}

}  // namespace
