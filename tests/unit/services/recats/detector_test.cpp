// The AI detector: the exact request it builds, the answers it takes and refuses, and one real call
// over loopback.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "loopback_server.hpp"
#include "services/cats/utils/utils.hpp"
#include "services/recats/detector/detector.hpp"

namespace {

using services_test::loopback_server;

TEST(Detector, PromptIsIndentedByTabsAndEndsWithOne) {
    EXPECT_EQ(detector::Prompt("example.com"),
              "\n\t\tCategorize the following internet domain.\n\n\t\tRules:\n"
              "\t\t- Return confidence between 0 and 1.\n"
              "\t\t- Confidence should represent certainty in the assigned categories.\n"
              "\t\t- If uncertain, return fewer categories or an empty array.\n"
              "\t\t- Keep explanations brief.\n\n\t\tDomain:\n\t\texample.com\n\t");
}

TEST(Detector, RequestBodyCarriesModelPromptAndStrictSchema) {
    const std::vector<std::string> allowed = {"Gambling", "News"};
    const auto body = detector::RequestBody("gpt-x", "example.com", allowed);
    EXPECT_EQ(body,
              R"({"model":"gpt-x","input":")" "\\n\\t\\tCategorize the following internet domain.\\n\\n\\t\\tRules:\\n"
              "\\t\\t- Return confidence between 0 and 1.\\n"
              "\\t\\t- Confidence should represent certainty in the assigned categories.\\n"
              "\\t\\t- If uncertain, return fewer categories or an empty array.\\n"
              "\\t\\t- Keep explanations brief.\\n\\n\\t\\tDomain:\\n\\t\\texample.com\\n\\t"
              R"(","text":{"format":{"type":"json_schema","name":"domain_categorization","strict":true,"schema":)"
              R"({"type":"object","properties":{"domain":{"type":"string"},"categories":{"type":"array","items":)"
              R"({"type":"string","enum":["Gambling","News"]}},"comment":{"type":"string"},"confidence":)"
              R"({"type":"number","minimum":0,"maximum":1}},"required":["domain","categories","confidence","comment"],)"
              R"("additionalProperties":false}}}})");
    // A domain with JSON's special characters cannot break out of the input string.
    const auto odd = boost::json::parse(detector::RequestBody("m", "a\"b\\c", allowed));
    EXPECT_NE(std::string(odd.at("input").as_string()).find("a\"b\\c"), std::string::npos);
}

TEST(Detector, AllowedCategoriesWithholdExactNamesOnly) {
    const auto all = utils::AvailableCategories();
    ASSERT_FALSE(all.empty());
    const std::string first = all.front();
    std::string other_case = first;
    for (auto& c : other_case) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ASSERT_NE(other_case, first);

    EXPECT_EQ(detector::AllowedCategories({}), all);
    EXPECT_TRUE(detector::AllowedCategories(all).empty());
    EXPECT_EQ(detector::AllowedCategories({other_case, "No Such Category"}), all);
    const auto less = detector::AllowedCategories({first});
    EXPECT_EQ(less.size(), all.size() - 1);
    EXPECT_EQ(std::find(less.begin(), less.end(), first), less.end());
    // Every category withheld: the schema offers an empty enumeration.
    const auto body = boost::json::parse(detector::RequestBody("m", "example.com", {}));
    EXPECT_TRUE(body.at_pointer("/text/format/schema/properties/categories/items/enum").as_array().empty());
}

std::string answer_with(const std::string& text) {
    boost::json::object part{{"type", "output_text"}, {"text", text}};
    boost::json::object item{{"type", "message"}, {"content", boost::json::array{part}}};
    return boost::json::serialize(boost::json::object{{"output", boost::json::array{item}}});
}

TEST(Detector, ParseAnswerTable) {
    const std::vector<std::string> allowed = {"News", "Gambling"};
    struct row {
        std::string body;
        std::string error;  // empty: accepted
        std::vector<std::string> categories;
        float confidence = 0;
        row(std::string b, std::string e, std::vector<std::string> c = {}, float conf = 0)
            : body(std::move(b)), error(std::move(e)), categories(std::move(c)), confidence(conf) {}
    };
    const std::string split =
        R"({"output":[{"type":"reasoning","content":[]},)"
        R"({"type":"message","content":[{"type":"output_text","text":"{\"domain\":\"x.com\",\"categories\":"},)"
        R"({"type":"refusal","refusal":"no"}]},)"
        R"({"type":"message","content":[{"type":"output_text","text":"[\"News\"],\"confidence\":0.5,\"comment\":\"c\"}"}]}]})";
    const std::vector<row> rows = {
        {answer_with(R"({"domain":"x.com","categories":["News","Gambling"],"confidence":0.9,"comment":"c"})"), "",
         {"News", "Gambling"}, 0.9f},
        {split, "", {"News"}, 0.5f},
        {answer_with(R"({"domain":"x.com","categories":[],"confidence":0,"comment":""})"), "", {}, 0},
        {answer_with(R"({"domain":"x.com","categories":["News"],"confidence":1,"comment":""})"), "", {"News"}, 1},
        {answer_with(R"({"domain":"x.com","categories":["news"],"confidence":0.5,"comment":""})"),
         "category \"news\" is not one of the offered ones"},
        {answer_with(R"({"domain":"x.com","categories":["News"],"confidence":1.5,"comment":""})"), "outside 0..1"},
        {answer_with(R"({"domain":"x.com","categories":["News"],"confidence":-0.1,"comment":""})"), "outside 0..1"},
        {answer_with(R"({"domain":"x.com","categories":["News"],"confidence":"high","comment":""})"),
         "cannot parse the model's answer"},
        {answer_with(R"({"domain":"x.com","categories":["News"],)"), "cannot parse the model's answer"},
        {answer_with(""), "cannot parse the model's answer"},
        {R"({"output":[]})", "cannot parse the model's answer"},
        {"not json", "cannot decode the answer of OpenAI"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.body);
        detector::Verdict v;
        v.ID = "OpenAI";
        const auto e = detector::ParseAnswer(r.body, allowed, v);
        if (r.error.empty()) {
            ASSERT_FALSE(e) << e.text();
            EXPECT_EQ(v.Categories, r.categories);
            EXPECT_EQ(v.Confidence, r.confidence);
            EXPECT_EQ(v.Domain, "x.com");
        } else {
            ASSERT_TRUE(e);
            EXPECT_NE(e.text().find(r.error), std::string::npos) << e.text();
        }
    }
}

TEST(Detector, LdhNames) {
    const std::string label63(63, 'a');
    const std::vector<std::pair<std::string, bool>> rows = {
        {"example.com", true}, {"xn--80ak6aa92e.com", true}, {"a-b.co.uk", true}, {"EXAMPLE.com", true},
        {label63 + ".com", true}, {std::string(64, 'a') + ".com", false}, {"", false}, {"a..com", false},
        {".com", false}, {"-a.com", false}, {"a-.com", false}, {"a_b.com", false}, {"a b.com", false},
        {"ex\"ample.com", false}, {"пример.рф", false},
    };
    for (const auto& [name, ok] : rows) EXPECT_EQ(detector::IsLdhName(name), ok) << name;
    std::string long_name;
    while (long_name.size() < 251) long_name += "abcdefghi.";
    long_name += "com";
    EXPECT_GT(long_name.size(), 253u);
    EXPECT_FALSE(detector::IsLdhName(long_name));
}

TEST(Detector, ChecksBeforeAnyCall) {
    loopback_server server([](int) {});
    struct row {
        std::string key, model, domain, error;
    };
    const std::vector<row> rows = {
        {"k", "m", "", "cannot detect categories of an empty domain name"},
        {"", "m", "example.com", "OpenAI API key is empty"},
        {"k", "", "example.com", "OpenAI model is empty"},
    };
    for (const auto& r : rows) {
        detector::OpenAiDetector d({r.key, r.model, server.url("/v1")}, {});
        detector::Verdict v;
        const auto e = d.Detect(r.domain, v);
        ASSERT_TRUE(e);
        EXPECT_EQ(e.text(), r.error);
    }
    EXPECT_EQ(server.accepted(), 0);
}

// One answer for every request, or first a redirect to `location`; the request heads and bodies are
// kept.
struct service {
    std::string status_line;
    std::string body;
    std::string location;  // when set, the first request is sent on there with a 307
    std::mutex m;
    std::vector<std::string> heads, bodies;
    loopback_server server{[this](int fd) {
        auto head = loopback_server::read_head(fd);
        std::size_t length = 0;
        {
            std::string lower = head;
            for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            const auto p = lower.find("content-length:");
            if (p != std::string::npos) length = std::stoul(lower.substr(p + 15));
        }
        auto b = loopback_server::read_exact(fd, length);
        {
            std::lock_guard lock(m);
            heads.push_back(head);
            bodies.push_back(b);
            if (!location.empty() && heads.size() == 1) {
                loopback_server::write_all(fd, "HTTP/1.1 307 Temporary Redirect\r\nLocation: " + location +
                                                   "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                return;
            }
        }
        loopback_server::write_all(fd, "HTTP/1.1 " + status_line + "\r\nContent-Type: application/json\r\nContent-Length: " +
                                           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    }};
};

TEST(Detector, CallsTheResponsesEndpointWithTheKeyInTheHeaderOnly) {
    service s;
    s.status_line = "200 OK";
    s.body = answer_with(R"({"domain":"example.com","categories":["news_media"],"confidence":0.75,"comment":"a paper"})");
    detector::OpenAiDetector d({"sk-secret", "gpt-test", s.server.url("/v1/")}, {});
    detector::Verdict v;
    const auto e = d.Detect("example.com", v);
    ASSERT_FALSE(e) << e.text();
    EXPECT_EQ(v.ID, "OpenAI");
    EXPECT_EQ(v.Categories, std::vector<std::string>{"news_media"});
    EXPECT_EQ(v.Confidence, 0.75f);
    EXPECT_EQ(v.Why, "a paper");
    ASSERT_EQ(s.heads.size(), 1u);
    EXPECT_EQ(s.heads[0].rfind("POST /v1/responses HTTP/1.1\r\n", 0), 0u) << s.heads[0];
    EXPECT_NE(s.heads[0].find("Authorization: Bearer sk-secret\r\n"), std::string::npos);
    EXPECT_EQ(s.bodies[0], detector::RequestBody("gpt-test", "example.com", detector::AllowedCategories({})));
    EXPECT_EQ(s.bodies[0].find("sk-secret"), std::string::npos);
}

TEST(Detector, ServiceErrorGivesStatusAndShortMessageWithoutTheKey) {
    service s;
    s.status_line = "401 Unauthorized";
    s.body = R"({"error":{"message":"Incorrect API key provided: sk-secret. )" + std::string(300, 'x') + R"("}})";
    detector::OpenAiDetector d({"sk-secret", "gpt-test", s.server.url("/v1")}, {});
    detector::Verdict v;
    const auto e = d.Detect("example.com", v);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text().find("sk-secret"), std::string::npos) << e.text();
    const std::string start = "POST " + s.server.url("/v1/responses") + ": answered 401: Incorrect API key provided: ";
    EXPECT_EQ(e.text().rfind(start, 0), 0u) << e.text();
    // The message is cut at 200 characters (before the key is masked).
    EXPECT_LT(e.text().size(), start.size() + 200);
    EXPECT_GT(e.text().size(), start.size() + 150);
}

// The call follows redirects, but the key goes only to the configured scheme, host and port: a
// redirect to any other origin arrives there without the Authorization header.
TEST(Detector, ARedirectCarriesTheKeyOnlyToTheConfiguredOrigin) {
    const std::string good = answer_with(R"({"domain":"example.com","categories":[],"confidence":0.5,"comment":""})");
    enum class to { other_name, other_port, same_origin };
    const std::vector<std::pair<const char*, to>> rows = {{"another host name for the same address", to::other_name},
                                                          {"same host, another port", to::other_port},
                                                          {"same origin, another path", to::same_origin}};
    for (const auto& [what, where] : rows) {
        SCOPED_TRACE(what);
        const bool same_origin = where == to::same_origin;
        service elsewhere;
        elsewhere.status_line = "200 OK";
        elsewhere.body = good;
        service first;
        first.status_line = "200 OK";
        first.body = good;
        if (where == to::other_name)
            first.location = "http://localhost:" + std::to_string(elsewhere.server.port()) + "/v1/moved";
        else
            first.location = (same_origin ? first : elsewhere).server.url("/v1/moved");
        detector::OpenAiDetector d({"sk-secret", "gpt-test", first.server.url("/v1")}, {});
        detector::Verdict v;
        const auto e = d.Detect("example.com", v);
        ASSERT_FALSE(e) << e.text();
        auto& target = same_origin ? first : elsewhere;
        const std::size_t at = same_origin ? 1 : 0;
        ASSERT_EQ(target.heads.size(), at + 1);
        EXPECT_EQ(target.heads[at].rfind("POST /v1/moved HTTP/1.1\r\n", 0), 0u) << target.heads[at];
        EXPECT_EQ(target.bodies[at], first.bodies[0]);
        if (same_origin) {
            EXPECT_NE(target.heads[at].find("Authorization: Bearer sk-secret\r\n"), std::string::npos);
        } else {
            std::string lower = target.heads[at];
            for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            EXPECT_EQ(lower.find("authorization"), std::string::npos) << target.heads[at];
            EXPECT_EQ(target.heads[at].find("sk-secret"), std::string::npos);
        }
    }
}

}  // namespace
