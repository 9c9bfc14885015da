#pragma once
// The records of the report files: one day's (or the real-time database's) summary, file lists,
// graph, top tables, time-of-day lists, searches and videos, and the build record. Keys are declared
// in the order the files hold them; every number is unsigned 64-bit.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/files/error.hpp"
#include "services/utility/json_record.hpp"

namespace generator {

// The three time texts of the report files.
// UTC text: "YYYY-MM-DD hh:mm:ss" in UTC.
std::string utc_text(std::int64_t seconds);
// Local text: the same form in the machine's time zone.
std::string local_text(std::int64_t seconds);
// Reads a UTC text (exactly the form above); false when it is not one.
[[nodiscard]] bool parse_utc_text(std::string_view text, std::int64_t& seconds);
// RFC 3339 in UTC ("Z"), fraction only when not zero: utility::format_rfc3339 of a time_point with
// offset 0.
std::string rfc3339_utc(std::int64_t seconds, std::int32_t nanos = 0);

// The `timestamp` column of a day database: UTC "YYYY-MM-DD hh:mm:ss", optionally "." and up to nine
// fraction digits. The error quotes the text.
utility::error parse_stored_timestamp(std::string_view text, utility::time_point& out);

// The build record of a day, month or year tree (`generated.json`).
struct Generated {
    bool success = false;
    utility::time_point generated;  // local time with its offset
    std::string error;
    template <class V> void visit(V& v) { v("success", success); v("generated", generated); v("error", error); }
};

struct Summary {
    std::uint64_t request_url = 0, response_size = 0, request_size = 0, user_id = 0, policy = 0, domain = 0;
    std::uint64_t verdict_forward = 0, verdict_block = 0, verdict_adapt = 0, verdict_rescan = 0,
                  verdict_bypass = 0, verdict_error = 0, offensive = 0;
    template <class V> void visit(V& v) {
        v("request_url", request_url); v("response_size", response_size); v("request_size", request_size);
        v("user_id", user_id); v("policy", policy); v("domain", domain);
        v("verdict_forward", verdict_forward); v("verdict_block", verdict_block);
        v("verdict_adapt", verdict_adapt); v("verdict_rescan", verdict_rescan);
        v("verdict_bypass", verdict_bypass); v("verdict_error", verdict_error); v("offensive", offensive);
    }
};

struct DownloadedFile {
    std::string localtime;  // local text
    std::uint64_t session = 0;
    std::string user_id, request_url;
    std::uint64_t response_size = 0;
    template <class V> void visit(V& v) {
        v("localtime", localtime); v("session", session); v("user_id", user_id);
        v("request_url", request_url); v("response_size", response_size);
    }
};

struct UploadedFile {
    std::string localtime;  // local text
    std::uint64_t session = 0;
    std::string user_id, request_url;
    std::uint64_t request_size = 0;
    template <class V> void visit(V& v) {
        v("localtime", localtime); v("session", session); v("user_id", user_id);
        v("request_url", request_url); v("request_size", request_size);
    }
};

struct GraphRecord {
    std::string timestamp;  // UTC text of the slot's start
    std::string localtime;  // local text of the same instant
    utility::time_point time;  // the same instant, offset 0
    std::uint64_t epoch = 0;   // milliseconds, whole seconds times 1000
    std::uint64_t response_size = 0, request_size = 0, request_url = 0;
    std::uint64_t verdict_forward = 0, verdict_block = 0, verdict_adapt = 0, verdict_rescan = 0,
                  verdict_bypass = 0, verdict_error = 0, offensive = 0;

    // Sets the four time fields from a UTC text; a text that does not parse changes nothing.
    utility::error SetTimestamp(std::string_view utc);

    template <class V> void visit(V& v) {
        v("timestamp", timestamp); v("localtime", localtime); v("time", time); v("epoch", epoch);
        v("response_size", response_size); v("request_size", request_size); v("request_url", request_url);
        v("verdict_forward", verdict_forward); v("verdict_block", verdict_block);
        v("verdict_adapt", verdict_adapt); v("verdict_rescan", verdict_rescan);
        v("verdict_bypass", verdict_bypass); v("verdict_error", verdict_error); v("offensive", offensive);
    }
};

struct TopUser {
    std::string user_id;
    std::uint64_t value = 0, value_percent = 0;
    template <class V> void visit(V& v) { v("user_id", user_id); v("value", value); v("value_percent", value_percent); }
};

struct TopDomain {
    std::string domain;
    std::uint64_t categories = 0;  // category mask
    std::string categories_str;    // its names joined by ", "
    std::uint64_t user_id = 0;     // number of distinct users
    std::uint64_t value = 0, value_percent = 0;
    template <class V> void visit(V& v) {
        v("domain", domain); v("categories", categories); v("categories_str", categories_str);
        v("user_id", user_id); v("value", value); v("value_percent", value_percent);
    }
};

// One measure per local hour of the day.
struct TimeOfDay {
    std::uint64_t hours[24] = {};

    // Hours 0 to 23; any other hour changes nothing.
    void AssignHour(std::uint64_t hour, std::uint64_t value) { if (hour < 24) hours[hour] = value; }
    void AddHour(std::uint64_t hour, std::uint64_t value) { if (hour < 24) hours[hour] += value; }
    // Adds every hour of the other (it accumulates).
    void Assign(const TimeOfDay& other) { for (int h = 0; h < 24; ++h) hours[h] += other.hours[h]; }

    template <class V> void visit(V& v) {
        static constexpr const char* names[24] = {
            "hour00", "hour01", "hour02", "hour03", "hour04", "hour05", "hour06", "hour07",
            "hour08", "hour09", "hour10", "hour11", "hour12", "hour13", "hour14", "hour15",
            "hour16", "hour17", "hour18", "hour19", "hour20", "hour21", "hour22", "hour23"};
        for (int h = 0; h < 24; ++h) v(names[h], hours[h]);
    }
};

struct TimeOfDayTotal {
    std::uint64_t value = 0, value_percent = 0;
    template <class V> void visit(V& v) { v("value", value); v("value_percent", value_percent); }
};

struct TimeOfDayRecord {
    std::string name;  // the domain
    TimeOfDay timeofday;
    TimeOfDayTotal total;
    template <class V> void visit(V& v) { v("name", name); v("timeofday", timeofday); v("total", total); }
};

struct Search {
    std::string UserID, SearchTerm, Provider;
    template <class V> void visit(V& v) { v("UserID", UserID); v("SearchTerm", SearchTerm); v("Provider", Provider); }
    friend bool operator==(const Search&, const Search&) = default;
};

struct Video {
    std::string localtime;  // RFC 3339 in UTC with the stored fraction, despite the key
    std::string user_id, domain;
    std::uint64_t session = 0;
    std::string request_url, video_id;
    std::string video_title, video_desc, video_categoryid, video_category;
    template <class V> void visit(V& v) {
        v("localtime", localtime); v("user_id", user_id); v("domain", domain); v("session", session);
        v("request_url", request_url); v("video_id", video_id); v("video_title", video_title);
        v("video_desc", video_desc); v("video_categoryid", video_categoryid); v("video_category", video_category);
    }
};

}  // namespace generator
