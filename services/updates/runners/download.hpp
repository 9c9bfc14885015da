#pragma once
// Fetching one file: over HTTP(S) with the download time-outs, or copied from a local "file://"
// source. Log lines and error texts show URLs with passwords and query values masked.
#include <chrono>
#include <string>

#include "platform/files/error.hpp"

namespace runners {

class Client {
public:
    // The body goes into the local file whatever the status, so that an error page can be read
    // there; any status but 200, a transfer cut short and a transport failure are errors.
    utility::error Download(const std::string& url, const std::string& path) const;
};

class Downloader {
public:
    // Removes the local file first; "file://<path>" is copied (never linked), anything else downloaded.
    utility::error Download(const std::string& source, const std::string& path) const;
};

namespace testing {
// Shortens the low-speed abort of downloads (0: the standard 120 s).
extern std::chrono::seconds low_speed_time;
}

}  // namespace runners
