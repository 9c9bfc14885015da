#include "libs/network_session/debugger.hpp"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <stdexcept>

#include "include.core/records/http_headers.hpp"
#include "libs.core/protocol/target.hpp"
#include "libs/network_session/limits.hpp"
#include "platform/files/files.hpp"
#include "libs/workers/pool.hpp"

namespace network {

namespace {

constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::int32_t level_of(const debug_options& o) {
    return (o.flags >= 1 && o.flags <= 3) ? o.flags : 0;
}

// The records of one ended session on their way to its file. Written when run, or else when dropped.
class debug_file_job {
public:
    debug_file_job(std::string dir, std::uint64_t session_id, std::vector<debug_record> records)
        : dir_(std::move(dir)), session_id_(session_id), records_(std::move(records)) {}
    ~debug_file_job() {
        try {
            write();
        } catch (...) {
            // No file is no failure of the session.
        }
    }
    debug_file_job(const debug_file_job&) = delete;
    debug_file_job& operator=(const debug_file_job&) = delete;

    void write() {
        if (written_) return;
        written_ = true;
        struct stat st{};
        if (::stat(dir_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
        std::string text;
        for (const auto& r : records_) text += debugger::format_line(r);
        // Readers never see half a file: it gets its name once it is complete. A failure leaves no
        // file, which is no failure of the session.
        (void)utility::write_file_atomic(dir_ + "/session" + std::to_string(session_id_) + ".debug", text, 0600);
    }

private:
    std::string dir_;
    std::uint64_t session_id_;
    std::vector<debug_record> records_;
    bool written_ = false;
};

}  // namespace

debugger::debugger(std::uint64_t session_id, std::string dir, debug_options options)
    : session_id_(session_id), dir_(std::move(dir)), selected_(level_of(options) == 3),
      options_(std::move(options)) {}

debugger::~debugger() {
    std::shared_ptr<workers::pool> pool;
    std::shared_ptr<debug_file_job> job;
    {
        std::lock_guard lock(mutex_);
        if (level_of(options_) == 0 || !selected_) return;
        try {
            job = std::make_shared<debug_file_job>(dir_, session_id_, std::move(records_));
        } catch (...) {
            return;
        }
        pool = std::move(pool_);
    }
    // The write is a file system call: it leaves the I/O thread. A refused or dropped job writes as it goes.
    if (pool) {
        try {
            pool->try_submit([job] { job->write(); });
        } catch (...) {
        }
    }
}

void debugger::write_on(std::shared_ptr<workers::pool> pool) {
    std::lock_guard lock(mutex_);
    pool_ = std::move(pool);
}

bool debugger::enabled() const {
    std::lock_guard lock(mutex_);
    return level_of(options_) != 0;
}

bool debugger::selected() const {
    std::lock_guard lock(mutex_);
    return selected_;
}

void debugger::write(const debug_location& where, std::string_view message) {
    if (enabled()) append(where, message);
}

std::string debugger::time_text() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (!::localtime_r(&now, &local)) throw std::runtime_error("could not convert calendar time to local time");
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%s-%02d %02d:%02d:%02d", local.tm_year + 1900, months[local.tm_mon % 12],
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return buf;
}

void debugger::append(const debug_location& where, std::string_view message) {
    if (!enabled()) return;
    debug_record r;
    r.function = std::string(where.function);
    r.file = std::string(where.file);
    r.line = where.line;
    r.time = time_text();
    r.thread = static_cast<std::uint64_t>(::syscall(SYS_gettid));
    std::lock_guard lock(mutex_);
    if (capped_) return;
    if (records_.size() + 1 >= session_limits::debug_records_max ||
        bytes_ + message.size() > session_limits::debug_bytes_max) {
        // One last record says why the trace ends here; the session goes on.
        capped_ = true;
        r.message = "debug record limit reached, later records of this session are dropped";
    } else {
        r.message = http::mask_url_passwords(message);
    }
    bytes_ += r.message.size();
    records_.push_back(std::move(r));
}

void debugger::select_by_host(const std::string& host) {
    std::lock_guard lock(mutex_);
    if (selected_) return;
    const auto level = level_of(options_);
    if (level == 1 && options_.includes.contains(host)) selected_ = true;
    if (level == 2 && !options_.excludes.contains(host)) selected_ = true;
}

std::string debugger::format_location(std::string_view file, std::int32_t line, std::string_view function) {
    const auto slash = file.find_last_of("/\\");
    if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
    const auto dot = file.rfind('.');
    if (dot != std::string_view::npos && dot > 0) file = file.substr(0, dot);
    if (function.size() >= 2) {
        const auto colons = function.rfind("::");
        if (colons != std::string_view::npos) function.remove_prefix(colons + 2);
    }
    std::string out(file);
    out += '(';
    out += std::to_string(line);
    out += ") | ";
    out += function;
    return out;
}

std::string debugger::format_line(const debug_record& r) {
    std::string line = "[" + r.time + "] " + std::to_string(r.thread) + " | " +
                       format_location(r.file, r.line, r.function) + " | " + r.message + "\n";
    return line;
}

std::string mask_credentials(std::string_view text) {
    static constexpr std::string_view masked = "*** masked ***";
    static constexpr std::string_view secret_fields[] = {"Proxy-Authorization", "Authorization", "Cookie",
                                                         "Set-Cookie"};
    static constexpr std::string_view token_fields[] = {"Proxy-Authenticate", "WWW-Authenticate"};
    auto is_ws = [](char c) { return c == ' ' || c == '\t'; };
    auto trim_ws = [&](std::string_view v) {
        while (!v.empty() && is_ws(v.front())) v.remove_prefix(1);
        while (!v.empty() && is_ws(v.back())) v.remove_suffix(1);
        return v;
    };
    std::string out;
    out.reserve(text.size());
    // The text may be a head that failed to parse, read by another parser in another way: a bare CR
    // ends a line as well, names are compared trimmed, and the lines that continue a secret value
    // (obs-fold) are secret too.
    bool hiding = false;
    while (!text.empty()) {
        const auto stop = text.find_first_of("\r\n");
        std::string_view line = text.substr(0, stop);
        std::size_t eol = 0;
        if (stop != std::string_view::npos) eol = (text[stop] == '\r' && stop + 1 < text.size() && text[stop + 1] == '\n') ? 2 : 1;
        const std::string_view end = text.substr(line.size(), eol);
        text.remove_prefix(line.size() + eol);
        if (hiding && !line.empty() && is_ws(line.front())) {
            out += line.substr(0, std::min(line.find_first_not_of(" \t"), line.size()));
            out += masked;
            out += end;
            continue;
        }
        hiding = false;
        const auto colon = line.find(':');
        bool secret = false, token = false;
        if (colon != std::string_view::npos) {
            const auto name = trim_ws(line.substr(0, colon));
            for (auto f : secret_fields) secret = secret || http::detail::iequals(name, f);
            for (auto f : token_fields) token = token || http::detail::iequals(name, f);
        }
        if (!secret && !token) {
            out += line;
            out += end;
            continue;
        }
        const std::string_view value = line.substr(colon + 1);
        if (token) {
            // Only the Negotiate token is a secret; the other challenges name schemes and realms.
            const auto v = trim_ws(value);
            const bool negotiate = http::detail::iequals(v, "Negotiate") ||
                                   (http::detail::istarts_with(v, "Negotiate") && is_ws(v[9]));
            if (!negotiate) {
                out += line;
                out += end;
                continue;
            }
            out += line.substr(0, colon + 1);
            out += " Negotiate ";
        } else {
            out += line.substr(0, colon + 1);
            out += ' ';
        }
        out += masked;
        out += end;
        hiding = true;
    }
    return out;
}

}  // namespace network
