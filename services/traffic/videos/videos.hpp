#pragma once
// The details of a watched video by its id, from one of three sources chosen by the options: the
// local video-information service, the YouTube Data API behind a cache file, or, without an API key,
// a fixed placeholder. Nothing here logs; every failure is returned.
#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "platform/files/error.hpp"
#include "services/clipwarden/info/info.hpp"
#include "services/traffic/generator/generator.hpp"

namespace config {
struct Options;
}

namespace videos {

using Video = generator::video_details;

struct Config {
    std::string YtApiKey;
    std::string YtCache;  // empty: no cache
    bool YtLocal = false;
    std::string ApiBaseUrl = "https://www.googleapis.com/youtube/v3";
    // The local video-information service's look-up address, asked with YtLocal.
    std::string LocalServiceUrl = "http://127.0.0.1:18891/find/video";
    std::chrono::seconds Timeout{60};  // the whole call of either source
};

Config ConfigFrom(const config::Options& options);

// The videos found so far, kept in a JSON file of {"Video": <resource>, "Category": <title>} entries.
class Cache {
public:
    // Loads the file; a missing, unreadable or undecodable file gives what it could read, or nothing.
    static Cache NewCache(const std::string& path);

    // The category title of a stored video; "video not found by ID '<id>'" otherwise.
    utility::error Find(const std::string& video_id, info::VideoResource& video, std::string& category) const;
    // Stores the video when its id and the title are not empty, and saves the file; a failed save is
    // ignored (the video stays stored in memory).
    void Add(const info::VideoResource& video, const std::string& category);
    // Writes <path>.new, keeps the current file as <path>.bak and puts .new in its place whole.
    utility::error save() const;

private:
    struct Entry {
        info::VideoResource video;
        std::string category;
    };
    std::map<std::string, Entry> entries_;
    std::string seedfile_;
};

// Title, description, id, category id and the given category title, line breaks made blanks.
Video NewVideoFromYtSnippet(const info::VideoResource& video, const std::string& category);

class VideoLookup : public generator::video_lookup {
public:
    explicit VideoLookup(Config config);
    utility::error Lookup(const std::string& video_id, Video& out) override;

private:
    utility::error lookupRemotely(const std::string& video_id, Video& out);
    utility::error lookupLocally(const std::string& video_id, Video& out);

    Config config_;
    // Absent with YtLocal.
    std::unique_ptr<info::Client> client_;
    std::unique_ptr<info::Categories> categories_;
    std::unique_ptr<info::Finder> finder_;
    std::unique_ptr<Cache> cache_;
};

std::unique_ptr<VideoLookup> NewLookup(const Config& config);

}  // namespace videos
