#pragma once
// The access-log line: one JSON object per transaction, keys in a fixed order that gatherd reads.
#include <cstdint>
#include <string>
#include <string_view>

namespace network { struct flow; }

namespace history {

// A local date and time with microseconds: the moment a transaction was handed to the collector.
struct local_time {
    int year = 1970;
    int month = 1;   // 1..12
    int day = 1;     // 1..31
    int hour = 0;
    int minute = 0;
    int second = 0;
    int microsecond = 0;
};

// The current system time in the machine's time zone; throws std::runtime_error
// "could not convert calendar time to local time" when it has no local form.
local_time now_local();

// "YYYY-MM-DDTHH:MM:SS", then ".uuuuuu" only when the microseconds are not zero.
void append_timestamp(std::string& out, const local_time& t);

// "<YYYY-MM-DD>.access.log" of the time's own date.
std::string access_log_file_name(const local_time& t);

// A JSON string body: quotation mark and backslash escaped, \b \t \n \f \r, other bytes below 32
// as \u00xx; bytes that are not part of valid UTF-8 become U+FFFD; everything else is copied.
void append_escaped(std::string& out, std::string_view text);

// Appends the whole line (without line end) to `out`.
void format_line(std::string& out, const local_time& t, std::int32_t thread, std::string_view hostname,
                 std::uint64_t session, const network::flow& flow);

}  // namespace history
