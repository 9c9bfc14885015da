#include <cstring>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "libs/network_session/responder.hpp"
#include "tests/unit/support/temp_dir.hpp"

namespace {

using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

struct etc_folder {
    std::filesystem::path path;
    etc_folder() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "ostrany-responder-XXXXXX").string();
        path = ostrany::test::made_temp_folder(tmpl.data());
        std::filesystem::create_directories(path / "templates");
    }
    ~etc_folder() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    void put(const std::string& name, const std::string& text) const {
        std::ofstream(path / "templates" / name, std::ios::binary) << text;
    }
};

std::string body_of(const std::string& response) {
    const auto blank = response.find("\r\n\r\n");
    return blank == std::string::npos ? std::string() : response.substr(blank + 4);
}

std::string head_of(const std::string& response) { return response.substr(0, response.find("\r\n\r\n") + 4); }

network::error_reply reply(int code, std::string message = {}) {
    network::error_reply r;
    r.code = code;
    r.message = std::move(message);
    return r;
}

TEST(Responder, EachCodeUsesItsTemplateAndPhrase) {
    etc_folder etc;
    const std::pair<int, const char*> codes[] = {{400, "Bad Request"},
                                                 {403, "Forbidden"},
                                                 {405, "Method Not Allowed"},
                                                 {407, "Proxy Authentication Required"},
                                                 {500, "Internal Server Error"},
                                                 {502, "Bad Gateway"},
                                                 {503, "Service Unavailable"},
                                                 {504, "Gateway Timeout"}};
    for (const auto& [code, phrase] : codes) etc.put(std::to_string(code) + ".html", "page " + std::to_string(code) + "\r\n");
    etc.put("default.html", "default page");
    const auto responder = network::responder_factory::construct(etc.path.string());
    for (const auto& [code, phrase] : codes) {
        const auto text = responder->select_template(reply(code));
        const std::string body = "page " + std::to_string(code) + "\n";  // CR LF read as LF
        EXPECT_EQ(text, "HTTP/1.1 " + std::to_string(code) + " " + phrase +
                            "\r\nX-Ostrany-Version: 4.9\r\nContent-Type: text/html; charset=utf-8\r\n"
                            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    }
}

TEST(Responder, OkIsAHeadWithoutBody) {
    etc_folder etc;
    const auto responder = network::responder_factory::construct(etc.path.string());
    auto r = reply(200);
    r.reason_phrase = "Connection Established";
    r.headers = {{"X-A", "1"}, {"", "dropped"}, {"X-Empty", ""}, {"Content-Type", "text/plain"}};
    EXPECT_EQ(responder->select_template(r),
              "HTTP/1.1 200 Connection Established\r\nX-Ostrany-Version: 4.9\r\nX-A: 1\r\n"
              "Content-Type: text/plain\r\n\r\n");
}

TEST(Responder, UnknownCodeIsRefused) {
    etc_folder etc;
    const auto responder = network::responder_factory::construct(etc.path.string());
    try {
        responder->select_template(reply(404));
        FAIL() << "404 was answered";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "responder1::select_template - unknown code");
    }
}

TEST(Responder, MissingTemplateGivesTheBuiltInPage) {
    etc_folder etc;
    etc.put("400.html", "four hundred");
    const auto responder = network::responder_factory::construct(etc.path.string());
    const auto text = responder->select_template(reply(403, "blocked"));
    EXPECT_THAT(text, StartsWith("HTTP/1.1 403 Forbidden\r\n"));
    EXPECT_EQ(body_of(text), network::responder1::builtin_page);
    EXPECT_THAT(head_of(text), HasSubstr("Content-Length: " + std::to_string(std::strlen(network::responder1::builtin_page)) + "\r\n"));
}

TEST(Responder, EmptyEtcPathIsRefused) {
    EXPECT_THROW(network::responder_factory::construct(""), std::runtime_error);
}

TEST(Responder, VariablesAreEscapedButBypassIsNot) {
    etc_folder etc;
    etc.put("403.html", "[{{TEXT}}][{{URI}}][{{BYPASS}}]");
    const auto responder = network::responder_factory::construct(etc.path.string());
    auto r = reply(403, "<script>alert('x')</script> & \"q\"");
    r.variables["URI"] = "http://h/?a=1&b=<2>";
    r.variables["BYPASS"] = "<button>go</button>";
    EXPECT_EQ(body_of(responder->select_template(r)),
              "[&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; &quot;q&quot;]"
              "[http://h/?a=1&amp;b=&lt;2&gt;][<button>go</button>]");
}

TEST(Responder, SubstitutionIsOnePassOverTheTemplate) {
    etc_folder etc;
    etc.put("400.html", "{{TEXT}}|{{TEXT}}|{{NOPE}}|{{A}}|{{Z}}|{{{{TEXT}}");
    const auto responder = network::responder_factory::construct(etc.path.string());
    auto r = reply(400, "m");
    r.variables["A"] = "{{Z}}";      // an inserted value is never searched again
    r.variables["Z"] = "{{TEXT}}";
    EXPECT_EQ(body_of(responder->select_template(r)), "m|m|{{NOPE}}|{{Z}}|{{TEXT}}|{{m");
}

TEST(Responder, BuiltInVariablesAndOverrides) {
    etc_folder etc;
    etc.put("502.html", "{{VERSION}} {{SERVERNAME}} {{TIMESTAMP}}");
    const auto responder = network::responder_factory::construct(etc.path.string());
    auto r = reply(502);
    const auto plain = body_of(responder->select_template(r));
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    EXPECT_THAT(plain, StartsWith(std::string("4.9 ") + host + " "));
    EXPECT_THAT(plain, testing::MatchesRegex(".* [0-9]{4}-[A-Z][a-z]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"));
    r.variables["VERSION"] = "9.9";
    const auto text = responder->select_template(r);
    EXPECT_THAT(body_of(text), StartsWith("9.9 "));
    EXPECT_THAT(text, HasSubstr("X-Ostrany-Version: 4.9\r\n"));
}

TEST(Responder, ContentLengthCountsBytes) {
    etc_folder etc;
    etc.put("500.html", "{{TEXT}}");
    const auto responder = network::responder_factory::construct(etc.path.string());
    const auto text = responder->select_template(reply(500, "\xc3\xa9\xc3\xa9"));  // two characters, four bytes
    EXPECT_THAT(text, HasSubstr("Content-Length: 4\r\n"));
}

TEST(Responder, ShippedTemplatesRenderEveryCode) {
    const auto etc = std::filesystem::path(OSTRANY_SOURCE_DIR) / "src.res/opt/ostrany/etc";
    const auto responder = network::responder_factory::construct(etc.string());
    for (int code : {400, 403, 405, 407, 500, 502, 503, 504}) {
        auto r = reply(code, "message <b>");
        r.variables["URI"] = "http://example.org/";
        const auto body = body_of(responder->select_template(r));
        EXPECT_THAT(body, HasSubstr("message &lt;b&gt;")) << code;
        EXPECT_THAT(body, Not(HasSubstr("{{TEXT}}"))) << code;
        EXPECT_THAT(body, Not(HasSubstr("template file cannot be loaded"))) << code;
    }
}

}  // namespace
