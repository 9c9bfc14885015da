#pragma once
// The settings of the traffic collector, read from its JSON configuration file.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/files/error.hpp"
#include "services/traffic/config/history.hpp"

namespace config {

struct Realtime {
    std::int64_t BufferSize = 0;
    std::int64_t SecondsCount = 0;
    std::int64_t RefreshInterval = 0;
    bool ApplyIgnore = false;

    template <class V> void visit(V& v) {
        v("buffer_size", BufferSize); v("seconds_count", SecondsCount);
        v("refresh_interval", RefreshInterval); v("apply_ignore", ApplyIgnore);
    }
    void Dump() const;
};

struct IgnoreErrors {
    bool AbortedTrasactions = false;
    bool InvalidRequests = false;

    template <class V> void visit(V& v) {
        v("aborted_trasactions", AbortedTrasactions); v("invalid_requests", InvalidRequests);
    }
};

struct Ignore {
    std::vector<std::int64_t> HttpResponseStatusCodes;
    std::vector<std::string> HttpSchemes;
    std::vector<std::string> Users;
    std::vector<std::string> Policies;
    std::vector<std::string> IpAddresses;
    std::vector<std::string> Modules;
    std::vector<std::string> Domains;
    std::vector<std::string> Strings;
    IgnoreErrors Errors;

    template <class V> void visit(V& v) {
        v("http_response_status_codes", HttpResponseStatusCodes); v("http_schemes", HttpSchemes);
        v("users", Users); v("policies", Policies); v("ips", IpAddresses); v("modules", Modules);
        v("domains", Domains); v("strings", Strings); v("errors", Errors);
    }
    void Dump() const;
};

struct Collector {
    std::string Dialect;
    std::vector<std::string> LogDirs;
    History history;
    Realtime realtime;
    Ignore ignore;
    std::string StatsDir;

    template <class V> void visit(V& v) {
        v("dialect", Dialect); v("log_dirs", LogDirs); v("history", history); v("realtime", realtime);
        v("ignore", ignore); v("stats_dir", StatsDir);
    }
    void Dump() const;
};

// Reads the file and expands "%ProgramData%" in `stats_dir` and every `log_dirs` folder.
utility::error LoadCollector(const std::string& path, Collector& out);

}  // namespace config
