#pragma once
// The build options of the traffic reporter, handed to every report builder.
#include <cstdint>
#include <string>

namespace config {

struct Options {
    std::uint64_t Limit = 0;    // rows kept in each top table, file list and time-of-day list
    std::uint64_t Seconds = 0;  // span of the real-time graph
    std::string YtApiKey;       // empty: no video look-ups
    std::string YtCache;        // the video cache file; empty: no cache
    bool YtLocal = false;       // ask the local video-information service instead
    // Where the YouTube Data API is asked, and how long one of its calls (or the local service's) may
    // take in all; neither is printed with the options.
    std::string YtApiBaseUrl = "https://www.googleapis.com/youtube/v3";
    std::uint64_t YtTimeoutSeconds = 60;

    template <class V> void visit(V& v) {
        v("limit", Limit); v("seconds", Seconds); v("ytapi_key", YtApiKey); v("cache", YtCache);
        v("ytlocal", YtLocal); v("ytapi_base_url", YtApiBaseUrl); v("yt_timeout_seconds", YtTimeoutSeconds);
    }
};

}  // namespace config
