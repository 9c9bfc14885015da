#pragma once
// The settings of the traffic reporter; its build options are handed to every report builder.
#include <cstdint>
#include <string>

#include "platform/files/error.hpp"
#include "services/traffic/config/history.hpp"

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
    // The key is never printed, only "*** masked ***".
    void Dump() const;
};

struct Reporter {
    std::string StatsDir;
    std::string ReportsDir;
    History history;
    Options options;

    template <class V> void visit(V& v) {
        v("stats_dir", StatsDir); v("reports_dir", ReportsDir); v("history", history); v("options", options);
    }
    void Dump() const;
};

// Reads the file and expands "%ProgramData%" in `stats_dir`, `reports_dir` and the video cache path;
// a read or decoding error is returned as it is.
utility::error LoadReporter(const std::string& path, Reporter& out);

}  // namespace config
