// The video lookup's three sources against Python stand-ins for the YouTube Data API and the local
// video-information service, each recording the requests it got.
#include "services/traffic/videos/videos.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "day_db.hpp"
#include "stub.hpp"

namespace {

using videos_test::stub;

const services_test::scoped_env direct("no_proxy", std::string("127.0.0.1,::1,localhost"));

constexpr const char* key = "K3y-s3cret-77";

std::string resource(const std::string& id, const std::string& title, const std::string& category_id,
                     const std::string& kind = "youtube#video") {
    return R"({"kind": ")" + kind + R"(", "etag": "e1", "id": ")" + id + R"(", "snippet": {"title": )" + title +
           R"(, "description": "about it", "categoryId": ")" + category_id + R"(", "channelTitle": "chan"}})";
}

const std::string api_answers = R"({"videos": {"vid1": )" + resource("vid1", R"("First\r\nVideo")", "10") +
                                R"(, "vid2": )" + resource("vid2", R"("Second")", "29") +
                                R"(}, "categories": [{"id": "10", "snippet": {"title": "Music"}}]})";

class VideosTest : public ::testing::Test {
protected:
    videos::Config remote(const stub& s, const std::string& cache) {
        videos::Config c;
        c.YtApiKey = key;
        c.YtCache = cache;
        c.ApiBaseUrl = s.base_url();
        c.Timeout = std::chrono::seconds(10);
        return c;
    }
    unsigned mode(const std::string& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        return st.st_mode & 0777;
    }
    services_test::temp_tree tmp_;
};

TEST_F(VideosTest, WithoutAKeyEveryVideoIsAPlaceholderAndNothingIsAsked) {
    stub s(tmp_, api_answers);
    ASSERT_NE(s.port(), 0) << s.output();
    auto c = remote(s, tmp_.path("cache.json"));
    c.YtApiKey.clear();
    auto lookup = videos::NewLookup(c);
    videos::Video v;
    ASSERT_FALSE(lookup->Lookup("vid1", v));
    EXPECT_EQ(v.VideoID, "vid1");
    EXPECT_EQ(v.Title, "n/a (no api key)");
    EXPECT_EQ(v.Description, "n/a (no api key)");
    EXPECT_EQ(v.Category, "n/a (no api key)");
    EXPECT_EQ(v.CategoryID, "");
    EXPECT_TRUE(s.requests().empty());
    EXPECT_FALSE(std::filesystem::exists(tmp_.path("cache.json")));
}

TEST_F(VideosTest, TheApiFindsAVideoMapsItsCategoryAndTheCacheAnswersTheNextLookup) {
    stub s(tmp_, api_answers);
    ASSERT_NE(s.port(), 0) << s.output();
    const std::string cache = tmp_.path("var/videos.json");
    std::filesystem::create_directories(tmp_.path("var"));
    {
        auto lookup = videos::NewLookup(remote(s, cache));
        videos::Video v;
        auto e = lookup->Lookup("vid1", v);
        ASSERT_FALSE(e) << e.text();
        EXPECT_EQ(v.Title, "First  Video");  // CR LF: two blanks
        EXPECT_EQ(v.Description, "about it");
        EXPECT_EQ(v.CategoryID, "10");
        EXPECT_EQ(v.Category, "Music");
        // A category id the table lacks is its own title.
        e = lookup->Lookup("vid2", v);
        ASSERT_FALSE(e) << e.text();
        EXPECT_EQ(v.Category, "29");
    }
    const auto asked = s.requests();
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[0], std::string("/videos?part=snippet&id=vid1&key=") + key);
    EXPECT_EQ(asked[1], std::string("/videoCategories?part=snippet&regionCode=US&key=") + key);
    EXPECT_EQ(asked[2], std::string("/videos?part=snippet&id=vid2&key=") + key);

    // The file: compact, the resources as the API gave them, the key nowhere; the previous one kept.
    const auto text = services_test::read_file(cache);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_NE(text.find(R"("channelTitle":"chan")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("Category":"Music")"), std::string::npos) << text;
    EXPECT_EQ(text.find(key), std::string::npos);
    EXPECT_EQ(mode(cache), 0644u);
    EXPECT_EQ(mode(cache + ".bak"), 0644u);
    EXPECT_EQ(services_test::read_file(cache + ".bak").find("vid2"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(cache + ".new"));

    // A new lookup (the next user folder) starts from the file and asks nothing for known videos.
    auto again = videos::NewLookup(remote(s, cache));
    videos::Video v;
    ASSERT_FALSE(again->Lookup("vid2", v));
    EXPECT_EQ(v.Title, "Second");
    EXPECT_EQ(v.Category, "29");
    EXPECT_EQ(s.requests().size(), 3u);
}

TEST_F(VideosTest, AVideoTheApiDoesNotReturnIsAnError) {
    stub s(tmp_, api_answers);
    ASSERT_NE(s.port(), 0) << s.output();
    auto lookup = videos::NewLookup(remote(s, tmp_.path("cache.json")));
    videos::Video v;
    const auto e = lookup->Lookup("gone", v);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(), "cannot lookup video 'gone', error: video 'gone' is not found");
    EXPECT_FALSE(std::filesystem::exists(tmp_.path("cache.json")));
}

TEST_F(VideosTest, ARefusedCallNamesTheStatusButNeverTheKey) {
    stub s(tmp_, std::string(R"({"status": 403, "message": "API key )") + key + R"( not valid"})");
    ASSERT_NE(s.port(), 0) << s.output();
    auto lookup = videos::NewLookup(remote(s, ""));
    videos::Video v;
    const auto e = lookup->Lookup("vid1", v);
    ASSERT_TRUE(e);
    EXPECT_NE(e.text().find("cannot lookup video 'vid1', error: GET "), std::string::npos) << e.text();
    EXPECT_NE(e.text().find("answered 403"), std::string::npos) << e.text();
    EXPECT_EQ(e.text().find(key), std::string::npos) << e.text();

    // The video list logs the failure; standard error never shows the key either.
    generator_test::row a;
    a.domain = "youtube.com";
    a.request_url = "https://www.youtube.com/embed/vid1";
    generator_test::day_db db({a});
    std::vector<generator::Video> out;
    ::testing::internal::CaptureStderr();
    ASSERT_FALSE(generator::VideosGenerator(*lookup).Generate(db.db(), generator::scope::all(), out));
    const auto err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("warning, skipping error: cannot lookup video 'vid1', error: GET http://127.0.0.1:"),
              std::string::npos) << err;
    EXPECT_EQ(err.find(key), std::string::npos) << err;
}

TEST_F(VideosTest, AStalledServiceEndsInATimeOutWithinTheSetting) {
    stub s(tmp_, R"({"stall": 30})");
    ASSERT_NE(s.port(), 0) << s.output();
    auto c = remote(s, "");
    c.Timeout = std::chrono::seconds(1);
    auto lookup = videos::NewLookup(c);
    videos::Video v;
    const auto t0 = std::chrono::steady_clock::now();
    const auto e = lookup->Lookup("vid1", v);
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(e);
    EXPECT_NE(e.text().find("timed out"), std::string::npos) << e.text();
    EXPECT_EQ(e.text().find(key), std::string::npos) << e.text();
    EXPECT_LT(took, std::chrono::seconds(5));
}

TEST_F(VideosTest, TheCacheFileKeepsEntriesWithAnIdAndSurvivesGarbage) {
    stub s(tmp_, api_answers);
    ASSERT_NE(s.port(), 0) << s.output();
    const std::string cache = tmp_.write(
        "cache.json", R"([{"Video":{"kind":"youtube#video","id":"old1","snippet":{"title":"Old","categoryId":"1"}},)"
                      R"("Category":"Film"},{"Video":{"kind":"youtube#video"},"Category":"None"}])");
    auto lookup = videos::NewLookup(remote(s, cache));
    videos::Video v;
    ASSERT_FALSE(lookup->Lookup("old1", v));
    EXPECT_EQ(v.Title, "Old");
    EXPECT_EQ(v.Category, "Film");
    EXPECT_TRUE(s.requests().empty());

    // Garbage reads as an empty cache and is replaced by the next save.
    tmp_.write("cache.json", "{not json");
    auto fresh = videos::NewLookup(remote(s, cache));
    ASSERT_TRUE(fresh->Lookup("old1", v));
    ASSERT_FALSE(fresh->Lookup("vid2", v));
    boost::json::value saved;
    ASSERT_FALSE(utility::parse_json(services_test::read_file(cache), saved));
    ASSERT_TRUE(saved.is_array());
    EXPECT_EQ(saved.get_array().size(), 1u);
    EXPECT_EQ(services_test::read_file(cache + ".bak"), "{not json");
}

TEST_F(VideosTest, ACacheThatCannotBeWrittenIsIgnoredWithoutAWord) {
    stub s(tmp_, api_answers);
    ASSERT_NE(s.port(), 0) << s.output();
    // Its folder is a file: no save can succeed.
    const std::string cache = tmp_.write("not-a-folder", "") + "/videos.json";
    auto lookup = videos::NewLookup(remote(s, cache));
    videos::Video v;
    ::testing::internal::CaptureStderr();
    const auto first = lookup->Lookup("vid1", v);
    const auto second = lookup->Lookup("vid2", v);
    const auto err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(first) << first.text();
    EXPECT_FALSE(second) << second.text();
    EXPECT_EQ(v.Title, "Second");
    EXPECT_EQ(err, "");
    // What could not be saved is still known to this lookup.
    ASSERT_FALSE(lookup->Lookup("vid1", v));
    EXPECT_EQ(v.Category, "Music");
    EXPECT_EQ(s.requests().size(), 3u);
}

TEST_F(VideosTest, WithoutACacheSettingNothingIsWrittenAnywhere) {
    stub s(tmp_, api_answers);
    ASSERT_NE(s.port(), 0) << s.output();
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(tmp_.mkdir("work"));
    {
        auto lookup = videos::NewLookup(remote(s, ""));
        videos::Video v;
        ASSERT_FALSE(lookup->Lookup("vid1", v));
        // Nothing kept between lookups either: the next one asks again.
        auto next = videos::NewLookup(remote(s, ""));
        ASSERT_FALSE(next->Lookup("vid1", v));
    }
    std::filesystem::current_path(cwd);
    EXPECT_TRUE(std::filesystem::is_empty(tmp_.path("work")));
    EXPECT_EQ(s.requests().size(), 4u);
}

// --- the local service ---

TEST_F(VideosTest, TheLocalServiceAnswersWithItsResponseObject) {
    const std::string local =
        R"({"local": {"abc_1": {"RequestedVideoID": "abc_1", "Video": )" + resource("abc_1", R"("Two\r\nLines")", "10") +
        R"(, "Category": "Music"}, "other": {"RequestedVideoID": "someone-else", "Video": )" +
        resource("other", R"("X")", "10") + R"(, "Category": "Music"}, "chan": {"RequestedVideoID": "chan", "Video": )" +
        resource("chan", R"("X")", "10", "youtube#channel") + R"(, "Category": "Music"}, "bare": {"RequestedVideoID": "bare"}}})";
    stub s(tmp_, local);
    videos::Config c;
    c.YtLocal = true;
    c.LocalServiceUrl = "http://127.0.0.1:" + std::to_string(s.port()) + "/find/video";
    c.YtApiKey = key;  // not used with the local service
    c.YtCache = tmp_.path("unused.json");
    auto lookup = videos::NewLookup(c);
    videos::Video v;
    auto e = lookup->Lookup("abc_1", v);
    ASSERT_FALSE(e) << e.text();
    EXPECT_EQ(v.Title, "Two  Lines");
    EXPECT_EQ(v.Category, "Music");
    EXPECT_EQ(v.CategoryID, "10");
    for (const std::string id : {"other", "chan", "bare"}) {
        e = lookup->Lookup(id, v);
        ASSERT_TRUE(e) << id;
        EXPECT_EQ(e.text(), "cannot lookup video '" + id + "'");
    }
    const auto asked = s.requests();
    ASSERT_EQ(asked.size(), 4u);
    EXPECT_EQ(asked[0], "/find/video?v=abc_1");
    EXPECT_FALSE(std::filesystem::exists(tmp_.path("unused.json")));
}

TEST_F(VideosTest, TheVideoListLogsLookupsThatFailAndKeepsTheVideos) {
    const std::string local = R"({"local": {"good": {"RequestedVideoID": "good", "Video": )" +
                              resource("good", R"("Fine")", "10") +
                              R"(, "Category": "Music"}, "bad": {"RequestedVideoID": "not-bad"}}})";
    stub s(tmp_, local);
    generator_test::row a, b;
    a.domain = b.domain = "youtube.com";
    a.request_url = "https://www.youtube.com/watch?v=good";
    b.request_url = "https://www.youtube.com/watch?v=bad";
    generator_test::day_db db({a, b});
    videos::Config c;
    c.YtLocal = true;
    c.LocalServiceUrl = "http://127.0.0.1:" + std::to_string(s.port()) + "/find/video";
    auto lookup = videos::NewLookup(c);
    std::vector<generator::Video> out;
    ::testing::internal::CaptureStderr();
    const auto e = generator::VideosGenerator(*lookup).Generate(db.db(), generator::scope::all(), out);
    const auto err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(e) << e.text();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].video_title, "Fine");
    EXPECT_EQ(out[1].video_id, "bad");
    EXPECT_EQ(out[1].video_title, "");
    EXPECT_NE(err.find("warning, skipping error: cannot lookup video 'bad'\n"), std::string::npos) << err;
}

}  // namespace
