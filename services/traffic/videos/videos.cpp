#include "services/traffic/videos/videos.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "platform/files/files.hpp"
#include "services/traffic/config/reporter.hpp"
#include "services/utility/http.hpp"
#include "services/utility/json_record.hpp"

namespace videos {

namespace {

constexpr const char* no_key = "n/a (no api key)";

// The cache file's entry as it is written.
struct CacheEntry {
    boost::json::value Video;
    std::string Category;
    template <class V> void visit(V& v) { v("Video", Video); v("Category", Category); }
};

// The local service's answer.
struct LocalYouTubeVideoResponse {
    std::string RequestedVideoID;
    boost::json::value Video;
    std::string Category;
    template <class V> void visit(V& v) { v("RequestedVideoID", RequestedVideoID); v("Video", Video); v("Category", Category); }
};
struct LocalAnswer {
    LocalYouTubeVideoResponse response;
    template <class V> void visit(V& v) { v("response", response); }
};

std::string blanks_for_line_breaks(std::string s) {
    for (auto& c : s)
        if (c == '\r' || c == '\n') c = ' ';
    return s;
}

}  // namespace

Config ConfigFrom(const config::Options& options) {
    Config c;
    c.YtApiKey = options.YtApiKey;
    c.YtCache = options.YtCache;
    c.YtLocal = options.YtLocal;
    c.ApiBaseUrl = options.YtApiBaseUrl;
    // A zero time-out would mean none to libcurl.
    c.Timeout = std::chrono::seconds(std::max<std::uint64_t>(1, std::min<std::uint64_t>(options.YtTimeoutSeconds, 86400)));
    return c;
}

Cache Cache::NewCache(const std::string& path) {
    Cache c;
    c.seedfile_ = path;
    if (path.empty()) return c;
    std::string text;
    if (utility::read_whole_file(path, text)) return c;
    boost::json::value v;
    if (utility::parse_json(text, v) || !v.is_array()) return c;
    for (const auto& item : v.get_array()) {
        CacheEntry e;
        utility::json_detail::reader r;
        r.value(item, e, "");
        auto video = info::ReadVideoResource(std::move(e.Video));
        if (video.id.empty()) continue;
        const auto id = video.id;
        c.entries_[id] = Entry{std::move(video), std::move(e.Category)};
    }
    return c;
}

utility::error Cache::Find(const std::string& video_id, info::VideoResource& video, std::string& category) const {
    const auto it = entries_.find(video_id);
    if (it == entries_.end()) return utility::error("video not found by ID '" + video_id + "'");
    video = it->second.video;
    category = it->second.category;
    return {};
}

void Cache::Add(const info::VideoResource& video, const std::string& category) {
    if (video.id.empty() || category.empty()) return;
    entries_[video.id] = Entry{video, category};
    // A cache that cannot be written only costs a lookup next time.
    (void)save();
}

utility::error Cache::save() const {
    // No cache file: nothing is kept between lookups.
    if (seedfile_.empty()) return {};
    std::vector<CacheEntry> list;
    for (const auto& [id, e] : entries_) {
        if (id.empty()) continue;
        list.push_back(CacheEntry{e.video.json, e.category});
    }
    const std::string fresh = seedfile_ + ".new", backup = seedfile_ + ".bak";
    if (auto e = utility::write_file(fresh, utility::to_json_compact(list))) {
        ::unlink(fresh.c_str());
        return e;
    }
    // The current file stays reachable under .bak; the replacement then takes its name in one step,
    // so the path itself is never missing.
    ::unlink(backup.c_str());
    if (::link(seedfile_.c_str(), backup.c_str()) != 0 && errno != ENOENT)
        return utility::os_error("link", backup, errno);
    if (auto e = utility::replace_file(fresh, seedfile_)) {
        ::unlink(fresh.c_str());
        return e;
    }
    return {};
}

Video NewVideoFromYtSnippet(const info::VideoResource& video, const std::string& category) {
    Video v;
    v.VideoID = video.id;
    v.Title = blanks_for_line_breaks(video.title);
    v.Description = blanks_for_line_breaks(video.description);
    v.CategoryID = video.categoryId;
    v.Category = category;
    return v;
}

VideoLookup::VideoLookup(Config config) : config_(std::move(config)) {
    if (config_.YtLocal) return;
    client_ = std::make_unique<info::Client>(info::Api{config_.ApiBaseUrl, config_.YtApiKey, config_.Timeout});
    categories_ = std::make_unique<info::Categories>(*client_);
    finder_ = std::make_unique<info::Finder>(*client_, *categories_);
    cache_ = std::make_unique<Cache>(Cache::NewCache(config_.YtCache));
}

std::unique_ptr<VideoLookup> NewLookup(const Config& config) { return std::make_unique<VideoLookup>(config); }

utility::error VideoLookup::Lookup(const std::string& video_id, Video& out) {
    return config_.YtLocal ? lookupLocally(video_id, out) : lookupRemotely(video_id, out);
}

utility::error VideoLookup::lookupRemotely(const std::string& video_id, Video& out) {
    if (config_.YtApiKey.empty()) {
        out = Video{video_id, no_key, no_key, "", no_key};
        return {};
    }
    info::VideoResource video;
    std::string category;
    if (!cache_->Find(video_id, video, category)) {
        out = NewVideoFromYtSnippet(video, category);
        return {};
    }
    auto e = finder_->FindVideoById(video_id, video, category);
    if (!e) {
        cache_->Add(video, category);
        out = NewVideoFromYtSnippet(video, category);
        return {};
    }
    return utility::error("cannot lookup video '" + video_id + "', error: " + e.text());
}

utility::error VideoLookup::lookupLocally(const std::string& video_id, Video& out) {
    utility::http::request r;
    r.url = config_.LocalServiceUrl + "?v=" + info::escape_query_value(video_id);
    r.direct = true;
    r.limits = utility::http::profile::standard();
    r.limits.total = std::chrono::duration_cast<std::chrono::milliseconds>(config_.Timeout);
    r.limits.connect = std::min(r.limits.connect, r.limits.total);
    r.answer_cap = 8 << 20;
    utility::http::handle h;
    utility::http::response answer;
    if (auto e = h.perform(r, answer)) return e;
    LocalAnswer a;
    if (auto e = utility::from_json(answer.body, a))
        return utility::error("GET " + utility::http::mask_url(r.url) + ": cannot decode the answer: " + e.text());
    const auto& got = a.response;
    if (got.RequestedVideoID == video_id && got.Video.is_object()) {
        auto video = info::ReadVideoResource(got.Video);
        if (video.kind == "youtube#video") {
            out = NewVideoFromYtSnippet(video, got.Category);
            return {};
        }
    }
    return utility::error("cannot lookup video '" + video_id + "'");
}

}  // namespace videos
