#pragma once
// The daily and real-time report builders: the report files of the whole database, then the same
// families narrowed to every user and every domain that the top tables name, each in its own folder.
// The database is only read; a step that fails leaves its own files out and the build goes on. Files
// are not flushed one by one: the caller flushes the finished tree before it puts it in place.
#include <string>
#include <vector>

#include "platform/files/error.hpp"
#include "services/traffic/config/reporter.hpp"
#include "services/traffic/generator/generator.hpp"

namespace specific {

using generator::connection;
using generator::scope;

// The report root of a day ("YYYY-MM-DD") or of the real-time report ("realtime").
class SpecificBuilder {
public:
    SpecificBuilder(std::string interval, std::string folder, config::Options options)
        : interval_(std::move(interval)), folder_(std::move(folder)), options_(std::move(options)) {}
    // Fills the folder (which exists); the result is the first error of any step, every other step
    // having run.
    utility::error Build(connection& db, const scope& s = scope::all()) const;

private:
    std::string interval_, folder_;
    config::Options options_;
};

// A day's report root with its build record `generated.json`.
class DailyBuilder {
public:
    const std::string& interval() const { return interval_; }
    utility::error Build(connection& db, const scope& s = scope::all()) const;

private:
    friend DailyBuilder NewDailyBuilder(int, int, int, std::string, config::Options);
    DailyBuilder(std::string interval, std::string folder, config::Options options)
        : specific_(interval, folder, std::move(options)), interval_(std::move(interval)), folder_(std::move(folder)) {}
    SpecificBuilder specific_;
    std::string interval_, folder_;
};

DailyBuilder NewDailyBuilder(int year, int month, int day, std::string folder, config::Options options);

// The step builders; each writes into its folder and returns its error.
class SummaryBuilder {
public:
    explicit SummaryBuilder(std::string folder) : folder_(std::move(folder)) {}
    utility::error Build(connection& db, const scope& s) const;

private:
    std::string folder_;
};

class FilesBuilder {
public:
    FilesBuilder(std::string folder, std::uint64_t limit) : folder_(std::move(folder)), limit_(limit) {}
    utility::error BuildDownloads(connection& db, const scope& s) const;
    utility::error BuildUploads(connection& db, const scope& s) const;

private:
    std::string folder_;
    std::uint64_t limit_;
};

// Per second for "realtime", per local hour of the date otherwise.
class GraphBuilder {
public:
    GraphBuilder(std::string interval, std::string folder, config::Options options)
        : interval_(std::move(interval)), folder_(std::move(folder)), options_(std::move(options)) {}
    utility::error Build(connection& db, const scope& s) const;

private:
    std::string interval_, folder_;
    config::Options options_;
};

// The six top-user (top-domain) table pairs in `folder`, made when missing; `named` is every user id
// (domain) they hold, sorted, once each.
class UsersBuilder {
public:
    UsersBuilder(std::string folder, std::uint64_t limit) : folder_(std::move(folder)), limit_(limit) {}
    utility::error Build(connection& db, const scope& s, std::vector<std::string>& named) const;

private:
    std::string folder_;
    std::uint64_t limit_;
};

class DomainsBuilder {
public:
    DomainsBuilder(std::string folder, std::uint64_t limit) : folder_(std::move(folder)), limit_(limit) {}
    utility::error Build(connection& db, const scope& s, std::vector<std::string>& named) const;

private:
    std::string folder_;
    std::uint64_t limit_;
};

class UserBuilder {
public:
    UserBuilder(std::string interval, std::string folder, config::Options options)
        : interval_(std::move(interval)), folder_(std::move(folder)), options_(std::move(options)) {}
    utility::error Build(connection& db, const scope& s) const;

private:
    std::string interval_, folder_;
    config::Options options_;
};

class DomainBuilder {
public:
    DomainBuilder(std::string interval, std::string folder, config::Options options)
        : interval_(std::move(interval)), folder_(std::move(folder)), options_(std::move(options)) {}
    utility::error Build(connection& db, const scope& s) const;

private:
    std::string interval_, folder_;
    config::Options options_;
};

class SearchesBuilder {
public:
    explicit SearchesBuilder(std::string folder) : folder_(std::move(folder)) {}
    utility::error Build(connection& db, const scope& s) const;

private:
    std::string folder_;
};

class VideosBuilder {
public:
    VideosBuilder(std::string folder, generator::video_lookup& lookup) : folder_(std::move(folder)), lookup_(lookup) {}
    utility::error Build(connection& db, const scope& s) const;

private:
    std::string folder_;
    generator::video_lookup& lookup_;
};

// The three time-of-day files, by request url, request size and response size; the first failure
// ends the step. Users and domains have the same files (a domain's hold the domain alone).
class TimeOfDayBuilder {
public:
    TimeOfDayBuilder(std::string folder, std::uint64_t limit) : folder_(std::move(folder)), limit_(limit) {}
    utility::error Build(connection& db, const scope& s) const;

private:
    std::string folder_;
    std::uint64_t limit_;
};
using UserTimeOfDayBuilder = TimeOfDayBuilder;
using DomainTimeOfDayBuilder = TimeOfDayBuilder;

namespace testing {
// Asked before each top table's query with its file stem ("top_users_by_request_url") and the
// records it reads; an error it gives stands for the query's failure.
extern utility::error (*top_table_fault)(const std::string& stem, const scope& s);
}  // namespace testing

}  // namespace specific
