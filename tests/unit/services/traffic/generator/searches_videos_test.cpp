// Searches and videos: the terms and ids taken from URLs, the hosts left out, the typed-on terms and
// repeated videos dropped, and the video details from the lookup.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "day_db.hpp"

namespace {

using generator_test::day_db;
using generator_test::row;
using generator::scope;

TEST(SearchTerms, FromTheQueryOfASearchUrl) {
    struct Case {
        const char* url;
        const char* term;
    } cases[] = {
        {"https://www.google.com/search?q=cats&pq=dogs", "cats dogs"},
        {"https://www.google.com/search?pq=dogs", "dogs"},
        {"https://www.google.com/search?q=%20%20", ""},
        {"https://www.google.com/search?q=+new+york+&hl=en", "new york"},
        {"https://www.google.com/search?q=a&q=b", "a"},
        {"https://www.google.com/search?q=%E2%82%AC+price", "\xe2\x82\xac price"},
        {"https://www.bing.com/search?form=x&q=weather", "weather"},
        {"https://www.google.com/complete/search?q=ab", "ab"},
        {"https://www.google.com/webhp?q=cats", ""},      // no "search" in the path
        {"https://www.google.com/search?q=cats;x", ""},   // ";" makes the query unparsable
        {"https://www.google.com/search?q=%zz", ""},      // malformed escape
        {"https://www.google.com/search?q=%2", ""},
        {"https://www.google.com/search", ""},
        {"www.google.com:443", ""},
        {"not a url", ""},
        {"https://www.google.com/search?q=\ttab", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(generator::detail::search_term(c.url), c.term) << c.url;
    EXPECT_STREQ(generator::detail::detect_provider("google.de"), "google");
    EXPECT_STREQ(generator::detail::detect_provider("bing.com"), "bing");
    EXPECT_STREQ(generator::detail::detect_provider("Google.com"), "unknown");
}

row search(std::string user, std::string domain, std::string url, std::string method = "GET") {
    row x;
    x.user_id = std::move(user);
    x.domain = std::move(domain);
    x.request_url = std::move(url);
    x.method = std::move(method);
    return x;
}

std::vector<std::string> texts(const std::vector<generator::Search>& s) {
    std::vector<std::string> out;
    for (const auto& x : s) out.push_back(x.UserID + "|" + x.Provider + "|" + x.SearchTerm);
    std::sort(out.begin(), out.end());
    return out;
}

TEST(Searches, TypedOnTermsCountOncePerUserAndProvider) {
    day_db d({
        search("u1", "google.com", "https://www.google.com/search?q=new"),
        search("u1", "google.com", "https://www.google.com/search?q=new+y"),
        search("u1", "google.com", "https://www.google.com/search?q=new+york"),
        search("u1", "google.com", "https://www.google.com/search?q=new+york"),
        search("u2", "google.com", "https://www.google.com/search?q=new+york"),
        search("u1", "bing.com", "https://www.bing.com/search?q=new"),
        search("u1", "google.com", "https://www.google.com/search?q=newer"),
        search("u1", "google.com", "https://www.google.com/search?q=zebra"),
    });
    std::vector<generator::Search> s;
    ASSERT_FALSE(generator::SearchesGenerator().Generate(d.db(), scope::all(), s));
    EXPECT_EQ(texts(s), (std::vector<std::string>{"u1|bing|new", "u1|google|new york", "u1|google|newer",
                                                  "u1|google|zebra", "u2|google|new york"}));
    ASSERT_FALSE(generator::SearchesGenerator().Generate(d.db(), scope::user("u2"), s));
    EXPECT_EQ(texts(s), (std::vector<std::string>{"u2|google|new york"}));
}

// The domain column holds registrable domains: the hosts to leave out are told by the URL's host.
TEST(Searches, IgnoredHostsByTheUrlsHost) {
    day_db d({
        search("u1", "google.com", "https://www.google.com/search?q=kept"),
        search("u1", "google.com", "https://WWW.Google.COM/search?q=upper"),
        search("u1", "googleapis.com", "https://fonts.googleapis.com/search?q=fonts"),
        search("u1", "googleapis.com", "https://FONTS.GOOGLEAPIS.COM/search?q=fonts2"),
        search("u1", "google-analytics.com", "https://www.google-analytics.com/search?q=ga"),
        search("u1", "google.com", "https://dl.google.com/search?q=dl"),
        search("u1", "bing.com", "https://r.bing.com/search?q=res"),
        search("u1", "bing.com", "https://www.bing.com/search?q=bing"),
        search("u1", "google.com", "www.google.com:443", "CONNECT"),
        search("u1", "google.com", "https://www.google.com/search?q=tunnel", "CONNECT"),
        search("u1", "example.com", "https://example.com/search?q=other"),
        search("u1", "GOOGLE.COM", "https://www.google.com/search?q=like"),  // LIKE ignores case, provider not
    });
    std::vector<generator::Search> s;
    ASSERT_FALSE(generator::SearchesGenerator().Generate(d.db(), scope::all(), s));
    EXPECT_EQ(texts(s), (std::vector<std::string>{"u1|bing|bing", "u1|google|kept", "u1|google|upper",
                                                  "u1|unknown|like"}));
}

TEST(VideoIds, FromWatchAndEmbedUrls) {
    struct Case {
        const char* url;
        const char* id;
    } cases[] = {
        {"https://www.youtube.com/watch?v=abc&video_id=def", "abc"},
        {"https://www.youtube.com/watch?video_id=def", "def"},
        {"https://www.youtube.com/watch?v=&video_id=def", "def"},
        {"https://www.youtube.com/api/stats/ptracking?video_id=pt1", "pt1"},
        {"https://www.youtube.com/embed/Ab_9", "Ab_9"},
        {"https://www.youtube.com/embed/ab-cd", ""},
        {"https://www.youtube.com/embed/", ""},
        {"https://www.youtube.com/embed/abc/more", ""},
        {"https://www.youtube.com/watch/embed/xyz?v=", "xyz"},
        {"https://www.youtube.com/results?v=abc", ""},
        {"https://www.youtube.com/watch?v=abc;x", ""},
        {"https://www.youtube.com/watch?v=%41", "A"},
    };
    for (const auto& c : cases) EXPECT_EQ(generator::detail::video_id(c.url), c.id) << c.url;
}

class fake_lookup : public generator::video_lookup {
public:
    std::map<std::string, generator::video_details> known;
    std::vector<std::string> asked;
    utility::error Lookup(const std::string& id, generator::video_details& out) override {
        asked.push_back(id);
        const auto it = known.find(id);
        if (it == known.end()) return utility::error("video '" + id + "' is not found");
        out = it->second;
        return {};
    }
};

row video(std::string ts, std::string url, std::string domain = "youtube.com", std::string method = "GET") {
    row x;
    x.timestamp = std::move(ts);
    x.request_url = std::move(url);
    x.domain = std::move(domain);
    x.method = std::move(method);
    x.session = 7;
    return x;
}

TEST(Videos, OncePerIdWithTheLookedUpDetails) {
    day_db d({
        video("2026-12-14 17:00:00.25", "https://www.youtube.com/watch?v=abc"),
        video("2026-12-14 17:00:01", "https://www.youtube.com/watch?v=abc&t=10"),
        video("2026-12-14 17:00:02", "https://www.youtube.com/embed/emb1"),
        video("2026-12-14 17:00:03", "https://accounts.youtube.com/watch?v=signin"),
        video("2026-12-14 17:00:04", "https://www.youtube.com/watch?v=tunnel", "youtube.com", "CONNECT"),
        video("2026-12-14 17:00:05", "https://example.com/watch?v=elsewhere", "example.com"),
        video("2026-12-14 17:00:06", "https://www.youtube.com/watch?v=other"),
        video("2026-12-14 17:00:07", "https://www.youtube.com/feed"),
    });
    fake_lookup lookup;
    lookup.known["abc"] = {"abc", "A title", "A description", "10", "Music"};
    lookup.known["emb1"] = {"not-emb1", "wrong", "wrong", "1", "wrong"};  // an answer for another id
    std::vector<generator::Video> v;
    testing::internal::CaptureStderr();
    ASSERT_FALSE(generator::VideosGenerator(lookup).Generate(d.db(), scope::all(), v));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(lookup.asked, (std::vector<std::string>{"abc", "emb1", "other"}));
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[0].video_id, "abc");
    EXPECT_EQ(v[0].localtime, "2026-12-14T17:00:00.25Z");
    EXPECT_EQ(v[0].request_url, "https://www.youtube.com/watch?v=abc");
    EXPECT_EQ(v[0].session, 7u);
    EXPECT_EQ(v[0].video_title, "A title");
    EXPECT_EQ(v[0].video_desc, "A description");
    EXPECT_EQ(v[0].video_categoryid, "10");
    EXPECT_EQ(v[0].video_category, "Music");
    EXPECT_EQ(v[1].video_id, "emb1");
    EXPECT_EQ(v[1].video_title, "");
    EXPECT_EQ(v[2].video_id, "other");
    EXPECT_EQ(v[2].localtime, "2026-12-14T17:00:06Z");
    EXPECT_EQ(v[2].video_title, "");
    EXPECT_NE(log.find("warning, skipping error: video 'other' is not found"), std::string::npos) << log;
}

}  // namespace
