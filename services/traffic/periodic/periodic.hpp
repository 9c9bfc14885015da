#pragma once
// The month and year report builders. A month tree is merged from the finished day trees of the
// month, a year tree from the month trees, never from the databases: every file is computed from the
// same-named files of the sub-period trees, which are read back in the formats the daily builders
// write. Counters are added, top tables merged by name, sorted and cut again, the graph gets one
// point per day or month.
//
// The merged figures are lower bounds where the sub-period files keep only a part: a distinct count
// is the largest of the sub-period counts, and a top-table row counts a sub-period only where the
// name made that sub-period's top rows.
//
// The sub-period folders are given in date order; one may be missing or incomplete, and a missing
// file contributes nothing. A file that exists but cannot be read or decoded is left out of the merge
// and its step reports it, so the tree's `generated.json` says that the tree is short of it. Files
// are not flushed one by one: the caller flushes the finished tree before it puts it in place.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/files/error.hpp"
#include "services/traffic/config/reporter.hpp"
#include "services/traffic/generator/records.hpp"

namespace periodic {

using folders = std::vector<std::string>;

// The tree of an interval ("YYYY-MM" or "YYYY") in `target` (which exists); `Limit` of the options is
// used. The result is the first error of any step, every other step having run.
class PeriodicBuilder {
public:
    PeriodicBuilder(std::string interval, std::string target, config::Options options)
        : interval_(std::move(interval)), target_(std::move(target)), options_(std::move(options)) {}
    utility::error Build(const folders& sub) const;

private:
    std::string interval_, target_;
    config::Options options_;
};

// The tree with its build record `generated.json`.
class MonthlyBuilder {
public:
    MonthlyBuilder(std::string interval, std::string target, config::Options options)
        : builder_(interval, target, std::move(options)), interval_(std::move(interval)), target_(std::move(target)) {}
    const std::string& interval() const { return interval_; }
    utility::error Build(const folders& days) const;

private:
    PeriodicBuilder builder_;
    std::string interval_, target_;
};

class YearlyBuilder {
public:
    YearlyBuilder(std::string interval, std::string target, config::Options options)
        : builder_(interval, target, std::move(options)), interval_(std::move(interval)), target_(std::move(target)) {}
    const std::string& interval() const { return interval_; }
    utility::error Build(const folders& months) const;

private:
    PeriodicBuilder builder_;
    std::string interval_, target_;
};

// --- aggregators ---

// Rows of one top-table file over the folders, merged by name into the first row of that name (the
// earliest sub-period's), largest value first, at most `limit`; the total is over the kept rows.
class UsersAggregator {
public:
    explicit UsersAggregator(std::uint64_t limit) : limit_(limit) {}
    utility::error Aggregate(const std::string& file, const folders& sub, std::vector<generator::TopUser>& rows,
                             generator::TopUser& total) const;

private:
    std::uint64_t limit_;
};

class DomainsAggregator {
public:
    explicit DomainsAggregator(std::uint64_t limit) : limit_(limit) {}
    utility::error Aggregate(const std::string& file, const folders& sub, std::vector<generator::TopDomain>& rows,
                             generator::TopDomain& total) const;

private:
    std::uint64_t limit_;
};

// Records of one time-of-day file merged by name hour by hour; the percentages are of the sum over
// all merged records, also those cut away by `limit`.
class TimeOfDayAggregator {
public:
    explicit TimeOfDayAggregator(std::uint64_t limit) : limit_(limit) {}
    utility::error Aggregate(const std::string& file, const folders& sub, std::vector<generator::TimeOfDayRecord>& out) const;

private:
    std::uint64_t limit_;
};

// One record per sub-period graph: its counters summed, stamped with the start of its first slot.
class GraphAggregator {
public:
    utility::error Aggregate(const folders& sub, std::vector<generator::GraphRecord>& out) const;
};

// One point per day of the month ("YYYY-MM"); empty for an interval that is no month.
class GraphMonthlyAggregator {
public:
    explicit GraphMonthlyAggregator(std::string interval) : interval_(std::move(interval)) {}
    utility::error Aggregate(const folders& sub, std::vector<generator::GraphRecord>& out) const;

private:
    std::string interval_;
};

// One point per month of the year ("YYYY"); empty for an interval that is no year.
class GraphYearlyAggregator {
public:
    explicit GraphYearlyAggregator(std::string interval) : interval_(std::move(interval)) {}
    utility::error Aggregate(const folders& sub, std::vector<generator::GraphRecord>& out) const;

private:
    std::string interval_;
};

// --- step builders; each reads the sub-period folders and writes into its own folder ---

class SummaryBuilder {
public:
    explicit SummaryBuilder(std::string folder) : folder_(std::move(folder)) {}
    utility::error Build(const folders& sub) const;

private:
    std::string folder_;
};

class FilesBuilder {
public:
    FilesBuilder(std::string folder, std::uint64_t limit) : folder_(std::move(folder)), limit_(limit) {}
    utility::error BuildDownloads(const folders& sub) const;
    utility::error BuildUploads(const folders& sub) const;

private:
    std::string folder_;
    std::uint64_t limit_;
};

// The month graph for "YYYY-MM", the year graph otherwise.
class GraphBuilder {
public:
    GraphBuilder(std::string interval, std::string folder, config::Options options)
        : interval_(std::move(interval)), folder_(std::move(folder)), options_(std::move(options)) {}
    utility::error Build(const folders& sub) const;

private:
    std::string interval_, folder_;
    config::Options options_;
};

// The six top-user (top-domain) table pairs in `folder` (made, one level, when missing), merged from
// `<sub-period folder>/users` (`/domains`); `named` is every name they hold, once each.
class UsersBuilder {
public:
    UsersBuilder(std::string folder, std::uint64_t limit) : folder_(std::move(folder)), limit_(limit) {}
    utility::error Build(const folders& sub, std::vector<std::string>& named) const;

private:
    std::string folder_;
    std::uint64_t limit_;
};

class DomainsBuilder {
public:
    DomainsBuilder(std::string folder, std::uint64_t limit) : folder_(std::move(folder)), limit_(limit) {}
    utility::error Build(const folders& sub, std::vector<std::string>& named) const;

private:
    std::string folder_;
    std::uint64_t limit_;
};

// One user's folder from the user's folders of the sub-periods.
class UserBuilder {
public:
    UserBuilder(std::string user, std::string interval, std::string folder, config::Options options)
        : user_(std::move(user)), interval_(std::move(interval)), folder_(std::move(folder)), options_(std::move(options)) {}
    utility::error Build(const folders& sub) const;

private:
    std::string user_, interval_, folder_;
    config::Options options_;
};

class DomainBuilder {
public:
    DomainBuilder(std::string interval, std::string folder, config::Options options)
        : interval_(std::move(interval)), folder_(std::move(folder)), options_(std::move(options)) {}
    utility::error Build(const folders& sub) const;

private:
    std::string interval_, folder_;
    config::Options options_;
};

// The three time-of-day files; the first write failure ends the step.
class TimeOfDayBuilder {
public:
    TimeOfDayBuilder(std::string folder, std::uint64_t limit) : folder_(std::move(folder)), limit_(limit) {}
    utility::error Build(const folders& sub) const;

private:
    std::string folder_;
    std::uint64_t limit_;
};
using UserTimeOfDayBuilder = TimeOfDayBuilder;
using DomainTimeOfDayBuilder = TimeOfDayBuilder;

// Every search of every sub-period, in folder order.
class SearchesBuilder {
public:
    explicit SearchesBuilder(std::string folder) : folder_(std::move(folder)) {}
    utility::error Build(const folders& sub) const;

private:
    std::string folder_;
};

// The newest videos of all sub-periods first, at most `Limit`.
class VideosBuilder {
public:
    VideosBuilder(std::string folder, config::Options options) : folder_(std::move(folder)), options_(std::move(options)) {}
    utility::error Build(const folders& sub) const;

private:
    std::string folder_;
    config::Options options_;
};

}  // namespace periodic
