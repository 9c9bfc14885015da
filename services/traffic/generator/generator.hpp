#pragma once
// The report queries over one day database (or the real-time database) and their post-processing
// into report records. Every family runs fixed statements on a read-only connection; the user id or
// domain a report is narrowed to, the limit and the times are bound, never written into the SQL.
// Ties in the top tables and time-of-day lists are broken by ascending name, so outputs repeat.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/files/error.hpp"
#include "services/traffic/generator/records.hpp"
#include "services/traffic/ingestor/sqlite.hpp"

namespace generator {

// Hosts and names the queries treat specially, named once.
namespace hosts {
// Google hosts that carry no searches of the user: script libraries, fonts, maps, tag management,
// analytics, downloads.
inline constexpr const char* ignored_google[] = {
    "ajax.googleapis.com", "fonts.googleapis.com",   "fonts.gstatic.com",        "maps.googleapis.com",
    "maps.gstatic.com",    "www.googletagmanager.com", "www.google-analytics.com", "dl.google.com"};
// The Bing host that serves page resources.
inline constexpr const char* ignored_bing[] = {"r.bing.com"};
// The video site, and its sign-in host, whose requests are no videos.
inline constexpr const char* video_site = "youtube.com";
inline constexpr const char* ignored_video[] = {"accounts.youtube.com"};
// The product's own site, left out of the top-domain tables.
inline constexpr const char* excluded_top_domain = "mervoss.example";
}  // namespace hosts

// Records with a category bit of this mask set are offensive.
inline constexpr std::uint64_t offensive_mask = 0x1180080700AULL;

// Which records a family reads: the whole database, one user's or one domain's.
// `table` is the table read: `records`, or a copy of it that the caller made in the connection's
// temporary schema (a fixed name of the code, never outside data).
struct scope {
    enum class kind { all, user, domain };
    kind by = kind::all;
    std::string value;
    std::string table = "records";
    static scope all() { return {}; }
    static scope user(std::string id) { return {kind::user, std::move(id)}; }
    static scope domain(std::string name) { return {kind::domain, std::move(name)}; }
};

// Opens a day database read-only; statements wait for a commit of the collector in progress.
utility::error open_report_database(const std::string& path, ingestor::sqlite::connection& db);

using connection = ingestor::sqlite::connection;

class FilesGenerator {
public:
    explicit FilesGenerator(std::uint64_t limit) : limit_(limit) {}
    // The records with the largest responses (requests) first, at most `limit`.
    utility::error GenerateDownloads(connection& db, const scope& s, std::vector<DownloadedFile>& out) const;
    utility::error GenerateUploads(connection& db, const scope& s, std::vector<UploadedFile>& out) const;

private:
    std::uint64_t limit_;
};

// One slot per local hour from local midnight of the date to the next (half-open; 23 or 25 slots on
// the days the clock changes); empty when the day has no records.
class GraphDailyGenerator {
public:
    GraphDailyGenerator(int year, int month, int day) : year_(year), month_(month), day_(day) {}
    utility::error Generate(connection& db, const scope& s, std::vector<GraphRecord>& out) const;

private:
    int year_, month_, day_;
};

// One slot per second for the `seconds` seconds before the newest record's second.
class GraphRealtimeGenerator {
public:
    explicit GraphRealtimeGenerator(std::uint64_t seconds) : seconds_(seconds) {}
    utility::error Generate(connection& db, const scope& s, std::vector<GraphRecord>& out) const;

private:
    std::uint64_t seconds_;
};

class SummaryGenerator {
public:
    // Zeros over no records.
    utility::error Generate(connection& db, const scope& s, Summary& out) const;
};

// The six kinds of top table, in the order the files are written.
enum class top_kind { by_request_size, by_request_url, by_response_size, blocked, offensive, excluded };
inline constexpr top_kind top_kinds[] = {top_kind::by_request_size, top_kind::by_request_url,
                                         top_kind::by_response_size, top_kind::blocked,
                                         top_kind::offensive,       top_kind::excluded};
// "by_request_size" and so on, as the file names carry it.
const char* top_kind_name(top_kind k) noexcept;

class TopUsersGenerator {
public:
    TopUsersGenerator(top_kind kind, std::uint64_t limit) : kind_(kind), limit_(limit) {}
    // The table (largest value first) and its total record.
    utility::error Generate(connection& db, const scope& s, std::vector<TopUser>& table, TopUser& total) const;

private:
    top_kind kind_;
    std::uint64_t limit_;
};

class TopDomainsGenerator {
public:
    TopDomainsGenerator(top_kind kind, std::uint64_t limit) : kind_(kind), limit_(limit) {}
    utility::error Generate(connection& db, const scope& s, std::vector<TopDomain>& table, TopDomain& total) const;

private:
    top_kind kind_;
    std::uint64_t limit_;
};

enum class time_of_day_measure { request_url, request_size, response_size };

// Per domain, the measure in each local hour; the largest total first, at most `limit` domains, the
// percentages of the sum over all domains.
class TimeOfDayGenerator {
public:
    TimeOfDayGenerator(time_of_day_measure measure, std::uint64_t limit) : measure_(measure), limit_(limit) {}
    utility::error Generate(connection& db, const scope& s, std::vector<TimeOfDayRecord>& out) const;

private:
    time_of_day_measure measure_;
    std::uint64_t limit_;
};

// The search terms of the Google and Bing searches, a term typed on counting once.
class SearchesGenerator {
public:
    utility::error Generate(connection& db, const scope& s, std::vector<Search>& out) const;
};

// What the video information tells of one video.
struct video_details {
    std::string VideoID, Title, Description, CategoryID, Category;
};

// Asks for the details of a video by its id.
class video_lookup {
public:
    virtual ~video_lookup() = default;
    virtual utility::error Lookup(const std::string& video_id, video_details& out) = 0;
};

// The videos watched, once per video id, with their details where the lookup knows them.
class VideosGenerator {
public:
    explicit VideosGenerator(video_lookup& lookup) : lookup_(lookup) {}
    utility::error Generate(connection& db, const scope& s, std::vector<Video>& out) const;

private:
    video_lookup& lookup_;
};

// The pieces of the search and video rules, for the tests of their cases.
namespace detail {
// The search term of a search URL, "" when the URL holds none.
std::string search_term(const std::string& request_url);
// "google", "bing" or "unknown" by the domain.
const char* detect_provider(const std::string& domain);
// The video id of a video URL, "" when it holds none.
std::string video_id(const std::string& request_url);
// Drops terms typed on and repeats.
std::vector<Search> make_unique(const std::vector<Search>& searches);
}  // namespace detail

}  // namespace generator
