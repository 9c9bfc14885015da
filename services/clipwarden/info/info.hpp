#pragma once
// The YouTube Data API v3 as the video information asks it: one video by id (`videos.list`) and the
// table of category titles (`videoCategories.list`). Calls go through the background programs' HTTP
// client with a connect time-out, a total time-out and an answer cap; error texts show the URL with
// every query value masked, so the API key never appears in them.
#include <boost/json/value.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/files/error.hpp"

namespace utility::http {
class handle;
}

namespace info {

// A video resource as the API returned it, and the fields read from it (missing ones are empty).
struct VideoResource {
    boost::json::value json;  // the object itself, kept to be written back as it came
    std::string kind, id, title, description, categoryId;
};

// Reads the fields from a resource object; anything that is not an object gives empty fields.
VideoResource ReadVideoResource(boost::json::value json);

// Where and how long the API is asked.
struct Api {
    std::string base_url;  // e.g. https://www.googleapis.com/youtube/v3
    std::string key;
    std::chrono::seconds timeout{60};  // the whole call; connecting takes at most 10 s of it
};

// One connection to the API, shared by the finder and its category table.
class Client {
public:
    explicit Client(Api api);
    ~Client();
    // GET <base><path>?<query>&key=<key>, answered 200 with a JSON body.
    utility::error get(const std::string& path, const std::vector<std::pair<std::string, std::string>>& query,
                       boost::json::value& answer);

private:
    Api api_;
    std::unique_ptr<utility::http::handle> handle_;
};

// Category id to title, fetched on first need and again after an hour.
class Categories {
public:
    explicit Categories(Client& client);
    // The title of the id, or the id itself when the table lacks it.
    std::string MapCategory(const std::string& category_id);

private:
    Client& client_;
    std::map<std::string, std::string> data_;
    std::chrono::steady_clock::time_point refresh_;
};

// The table of the region "US"; empty when the call fails.
std::map<std::string, std::string> DownloadCategories(Client& client);

class Finder {
public:
    Finder(Client& client, Categories& categories) : client_(client), categories_(categories) {}
    // The video and its category title; "video '<id>' is not found" when the answer lacks it.
    utility::error FindVideoById(const std::string& video_id, VideoResource& video, std::string& category);

private:
    utility::error findVideoByIdUsingYouTubeApi(const std::string& video_id, VideoResource& video);
    Client& client_;
    Categories& categories_;
};

// A query value percent-encoded (everything but unreserved characters).
std::string escape_query_value(const std::string& value);

}  // namespace info
