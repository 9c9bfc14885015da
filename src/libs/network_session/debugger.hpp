#pragma once
// The session debug recorder: keeps the records of one session in memory and writes them to
// <tempdir>/session<id>.debug when the session ends, if the session was selected. The file is
// written on a worker thread when the debugger has a pool, and appears whole (written under another
// name, then renamed).
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "include.core/records/network_config.hpp"

namespace workers { class pool; }

namespace network {

struct debug_location {
    std::string_view function;
    std::string_view file;
    std::int32_t line = 0;
};

struct debug_record {
    std::string function;
    std::string file;
    std::int32_t line = 0;
    std::string message;
    std::string time;
    std::uint64_t thread = 0;
};

class debugger {
public:
    debugger(std::uint64_t session_id, std::string dir, debug_options options);
    virtual ~debugger();
    debugger(const debugger&) = delete;
    debugger& operator=(const debugger&) = delete;

    bool enabled() const;
    void write(const debug_location& where, std::string_view message);
    void append(const debug_location& where, std::string_view message);
    void select_by_host(const std::string& host);
    bool selected() const;
    // Where the file is written when the session ends. Without a pool, or when its queue refuses the
    // job or it stops first, the file is written by whoever drops the job: no file is lost.
    void write_on(std::shared_ptr<workers::pool> pool);

    // "<file after its last separator>(<line>) | <function after its last ::>"
    static std::string format_location(std::string_view file, std::int32_t line, std::string_view function);
    // "[<time>] <thread> | <location> | <message>"
    static std::string format_line(const debug_record& record);
    // Local time as 2024-Mar-05 14:07:09.
    static std::string time_text();

private:
    mutable std::mutex mutex_;
    std::uint64_t session_id_;
    std::vector<debug_record> records_;
    std::size_t bytes_ = 0;
    bool capped_ = false;
    std::string dir_;
    bool selected_;
    debug_options options_;
    std::shared_ptr<workers::pool> pool_;
};

// Credential values (Proxy-Authorization, Authorization, Cookie, Set-Cookie, Negotiate tokens) of a
// head's lines replaced by "*** masked ***". The head may be one that failed to parse: names are
// compared trimmed and without case, a bare CR ends a line as LF does, and the lines that continue
// a masked value (starting with a space or tab) are masked too.
std::string mask_credentials(std::string_view text);

}  // namespace network
