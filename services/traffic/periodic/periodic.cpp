#include "services/traffic/periodic/periodic.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <set>
#include <system_error>
#include <unordered_map>

#include "include.core/utility/log/log.hpp"
#include "services/traffic/generator/generator.hpp"
#include "services/traffic/generator/tree_steps.hpp"
#include "services/utility/folder_name.hpp"
#include "services/utility/json_record.hpp"

namespace periodic {

namespace {

using generator::tree::first_error;
using generator::tree::make_folder;
using generator::tree::printable;
using generator::tree::seconds_since;
using generator::tree::write;

namespace fs = std::filesystem;
using namespace generator;


using generator::tree::in;


// Reads one sub-period file into `out` when it exists. False when there is nothing to merge: the file
// is missing (silently) or cannot be read or decoded (noted, and nothing of it is kept).
template <class R>
bool read_part(const std::string& path, R& out, first_error& bad) {
    R part{};
    if (auto e = utility::Deserialize(path, part)) {
        // Asked only after a failure: most files of a tree are there.
        std::error_code ec;
        if (!fs::exists(path, ec)) return false;
        bad.note(utility::error(e.text().find(path) != std::string::npos ? e.text() : path + ": " + e.text()));
        return false;
    }
    out = std::move(part);
    return true;
}

// Each folder with `name` appended.
folders below(const folders& sub, const std::string& name) {
    folders out;
    out.reserve(sub.size());
    for (const auto& f : sub) out.push_back(in(f, name));
    return out;
}




std::uint64_t percent(std::uint64_t value, std::uint64_t total) {
    return total == 0 ? 0 : static_cast<std::uint64_t>(static_cast<double>(value) / static_cast<double>(total) * 100.0);
}

// Largest `size` first; equal sizes keep their folder order, so outputs repeat.
template <class Row, class Size>
void largest_first(std::vector<Row>& rows, Size Row::*size, std::uint64_t limit) {
    std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) { return a.*size > b.*size; });
    if (rows.size() > limit) rows.resize(limit);
}

// Every list of the file over the folders, in folder order.
template <class Row>
std::vector<Row> concatenated(const folders& sub, const std::string& file, first_error& bad) {
    std::vector<Row> all;
    for (const auto& f : sub) {
        std::vector<Row> part;
        if (read_part(in(f, file), part, bad)) all.insert(all.end(), std::make_move_iterator(part.begin()),
                                                          std::make_move_iterator(part.end()));
    }
    return all;
}

// Merges the rows of one top-table file by `key` into the first row of each name, keeps the largest
// `limit` and computes the total over them and every row's share of it.
template <class Row>
void aggregate_table(const std::string& file, const folders& sub, std::uint64_t limit, std::string Row::*key,
                     std::vector<Row>& rows, Row& total, first_error& bad) {
    rows.clear();
    std::unordered_map<std::string, std::size_t> at;
    for (auto& row : concatenated<Row>(sub, file, bad)) {
        const auto [it, fresh] = at.emplace(row.*key, rows.size());
        if (fresh) rows.push_back(std::move(row));
        else rows[it->second].value += row.value;
    }
    // Ties by name, as the daily tables break them.
    std::sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
        return a.value != b.value ? a.value > b.value : a.*key < b.*key;
    });
    if (rows.size() > limit) rows.resize(limit);
    total = Row{};
    total.*key = "total";
    for (const auto& r : rows) total.value += r.value;
    for (auto& r : rows) r.value_percent = percent(r.value, total.value);
}

// The six table pairs of one family. The result is the failure to make the folder, which ends the
// step; files that could not be merged are noted in `bad`.
template <class Row>
utility::error top_tables(const char* family, const char* below_name, const std::string& folder, std::uint64_t limit,
                          const folders& sub, std::string Row::*key, std::vector<std::string>& named, first_error& bad) {
    named.clear();
    if (auto e = make_folder(folder)) return e;
    const folders tables = below(sub, below_name);
    std::set<std::string> names;
    for (const auto kind : top_kinds) {
        const std::string stem = std::string(family) + "_" + top_kind_name(kind);
        std::vector<Row> rows;
        Row total;
        aggregate_table(stem + ".table.json", tables, limit, key, rows, total, bad);
        // Written as well as they can be; the names count either way.
        (void)write(folder, stem + ".table.json", rows);
        (void)write(folder, stem + ".total.json", total);
        for (const auto& r : rows) names.insert(r.*key);
    }
    named.assign(names.begin(), names.end());
    return {};
}

// --- calendar ---

bool digits(const std::string& s, std::size_t from, std::size_t count) {
    for (std::size_t i = from; i < from + count; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

bool month_shape(const std::string& s) { return s.size() == 7 && digits(s, 0, 4) && s[4] == '-' && digits(s, 5, 2); }
bool year_shape(const std::string& s) { return s.size() == 4 && digits(s, 0, 4); }

std::int64_t local_midnight(int year, int month, int day) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_isdst = -1;  // mktime settles whether summer time applies at that midnight
    return static_cast<std::int64_t>(std::mktime(&tm));
}

std::tm local(std::int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    return tm;
}

int days_in_month(int year, int month) {
    const int next_year = month == 12 ? year + 1 : year, next_month = month == 12 ? 1 : month + 1;
    return static_cast<int>(utility::days_from_civil(next_year, next_month, 1) - utility::days_from_civil(year, month, 1));
}

// A point without traffic at the start of a slot.
GraphRecord zero_point(std::int64_t start) {
    GraphRecord r;
    (void)r.SetTimestamp(utc_text(start));
    return r;
}

// The first sub-period record whose local time matches, or the zero point of `start`.
template <class Match>
GraphRecord point(const std::vector<GraphRecord>& records, std::int64_t start, Match match) {
    for (const auto& r : records)
        if (match(local(r.time.seconds))) return r;
    return zero_point(start);
}

}  // namespace

// --- aggregators ---

utility::error UsersAggregator::Aggregate(const std::string& file, const folders& sub, std::vector<TopUser>& rows,
                                          TopUser& total) const {
    first_error bad;
    aggregate_table(file, sub, limit_, &TopUser::user_id, rows, total, bad);
    return std::move(bad.e);
}

utility::error DomainsAggregator::Aggregate(const std::string& file, const folders& sub, std::vector<TopDomain>& rows,
                                            TopDomain& total) const {
    first_error bad;
    aggregate_table(file, sub, limit_, &TopDomain::domain, rows, total, bad);
    return std::move(bad.e);
}

utility::error TimeOfDayAggregator::Aggregate(const std::string& file, const folders& sub,
                                              std::vector<TimeOfDayRecord>& out) const {
    first_error bad;
    out.clear();
    std::unordered_map<std::string, std::size_t> at;
    for (auto& rec : concatenated<TimeOfDayRecord>(sub, file, bad)) {
        const auto [it, fresh] = at.emplace(rec.name, out.size());
        if (fresh) {
            rec.total = {};
            out.push_back(std::move(rec));
        } else {
            out[it->second].timeofday.Assign(rec.timeofday);
        }
    }
    std::uint64_t all = 0;
    for (auto& r : out) {
        for (const auto h : r.timeofday.hours) r.total.value += h;
        all += r.total.value;
    }
    for (auto& r : out) r.total.value_percent = percent(r.total.value, all);
    std::sort(out.begin(), out.end(), [](const TimeOfDayRecord& a, const TimeOfDayRecord& b) {
        return a.total.value != b.total.value ? a.total.value > b.total.value : a.name < b.name;
    });
    if (out.size() > limit_) out.resize(limit_);
    return std::move(bad.e);
}

utility::error GraphAggregator::Aggregate(const folders& sub, std::vector<GraphRecord>& out) const {
    first_error bad;
    out.clear();
    for (const auto& f : sub) {
        std::vector<GraphRecord> slots;
        // An empty list is the graph of a sub-period without traffic: its point stays zero.
        if (!read_part(in(f, "graph.json"), slots, bad) || slots.empty()) continue;
        GraphRecord r;
        if (auto e = r.SetTimestamp(slots.front().timestamp)) {
            bad.note(utility::error(in(f, "graph.json") + ": " + e.text()));
            continue;
        }
        for (const auto& s : slots) {
            r.response_size += s.response_size;
            r.request_size += s.request_size;
            r.request_url += s.request_url;
            r.verdict_forward += s.verdict_forward;
            r.verdict_block += s.verdict_block;
            r.verdict_adapt += s.verdict_adapt;
            r.verdict_rescan += s.verdict_rescan;
            r.verdict_bypass += s.verdict_bypass;
            r.verdict_error += s.verdict_error;
            r.offensive += s.offensive;
        }
        out.push_back(std::move(r));
    }
    return std::move(bad.e);
}

utility::error GraphMonthlyAggregator::Aggregate(const folders& sub, std::vector<GraphRecord>& out) const {
    out.clear();
    if (!month_shape(interval_)) return {};
    const int year = std::stoi(interval_.substr(0, 4)), month = std::stoi(interval_.substr(5, 2));
    if (month < 1 || month > 12) return {};
    std::vector<GraphRecord> records;
    auto e = GraphAggregator().Aggregate(sub, records);
    for (int day = 1, last = days_in_month(year, month); day <= last; ++day)
        out.push_back(point(records, local_midnight(year, month, day), [&](const std::tm& t) {
            return t.tm_year + 1900 == year && t.tm_mon + 1 == month && t.tm_mday == day;
        }));
    return e;
}

utility::error GraphYearlyAggregator::Aggregate(const folders& sub, std::vector<GraphRecord>& out) const {
    out.clear();
    if (!year_shape(interval_)) return {};
    const int year = std::stoi(interval_);
    std::vector<GraphRecord> records;
    auto e = GraphAggregator().Aggregate(sub, records);
    for (int month = 1; month <= 12; ++month)
        out.push_back(point(records, local_midnight(year, month, 1), [&](const std::tm& t) {
            return t.tm_year + 1900 == year && t.tm_mon + 1 == month;
        }));
    return e;
}

// --- step builders ---

utility::error SummaryBuilder::Build(const folders& sub) const {
    first_error bad;
    Summary sum;
    for (const auto& f : sub) {
        Summary s;
        if (!read_part(in(f, "summary.json"), s, bad)) continue;
        sum.request_url += s.request_url;
        sum.response_size += s.response_size;
        sum.request_size += s.request_size;
        sum.verdict_forward += s.verdict_forward;
        sum.verdict_block += s.verdict_block;
        sum.verdict_adapt += s.verdict_adapt;
        sum.verdict_rescan += s.verdict_rescan;
        sum.verdict_bypass += s.verdict_bypass;
        sum.verdict_error += s.verdict_error;
        sum.offensive += s.offensive;
        // Distinct counts cannot be added: the largest day's is a lower bound.
        sum.user_id = std::max(sum.user_id, s.user_id);
        sum.policy = std::max(sum.policy, s.policy);
        sum.domain = std::max(sum.domain, s.domain);
    }
    if (auto e = write(folder_, "summary.json", sum)) return e;
    return std::move(bad.e);
}

namespace {

template <class Row, class Size>
utility::error file_list(const std::string& folder, const char* name, std::uint64_t limit, const folders& sub,
                         Size Row::*size) {
    first_error bad;
    auto rows = concatenated<Row>(sub, name, bad);
    largest_first(rows, size, limit);
    if (auto e = write(folder, name, rows)) return e;
    return std::move(bad.e);
}

}  // namespace

utility::error FilesBuilder::BuildDownloads(const folders& sub) const {
    return file_list(folder_, "downloaded_files.json", limit_, sub, &DownloadedFile::response_size);
}

utility::error FilesBuilder::BuildUploads(const folders& sub) const {
    return file_list(folder_, "uploaded_files.json", limit_, sub, &UploadedFile::request_size);
}

utility::error GraphBuilder::Build(const folders& sub) const {
    std::vector<GraphRecord> points;
    auto e = month_shape(interval_) ? GraphMonthlyAggregator(interval_).Aggregate(sub, points)
                                    : GraphYearlyAggregator(interval_).Aggregate(sub, points);
    if (auto w = write(folder_, "graph.json", points)) return w;
    return e;
}

utility::error UsersBuilder::Build(const folders& sub, std::vector<std::string>& named) const {
    first_error bad;
    if (auto e = top_tables("top_users", "users", folder_, limit_, sub, &TopUser::user_id, named, bad)) return e;
    return std::move(bad.e);
}

utility::error DomainsBuilder::Build(const folders& sub, std::vector<std::string>& named) const {
    first_error bad;
    if (auto e = top_tables("top_domains", "domains", folder_, limit_, sub, &TopDomain::domain, named, bad)) return e;
    return std::move(bad.e);
}

utility::error TimeOfDayBuilder::Build(const folders& sub) const {
    first_error bad;
    for (const char* name : {"time_of_day_by_request_url.json", "time_of_day_by_request_size.json",
                             "time_of_day_by_response_size.json"}) {
        std::vector<TimeOfDayRecord> records;
        bad.note(TimeOfDayAggregator(limit_).Aggregate(name, sub, records));
        if (auto e = write(folder_, name, records)) return e;
    }
    return std::move(bad.e);
}

utility::error SearchesBuilder::Build(const folders& sub) const {
    first_error bad;
    if (auto e = write(folder_, "searches.json", concatenated<Search>(sub, "searches.json", bad))) return e;
    return std::move(bad.e);
}

utility::error VideosBuilder::Build(const folders& sub) const {
    first_error bad;
    auto videos = concatenated<Video>(sub, "videos.json", bad);
    // Newest first by the instant: as bare text "…:05Z" would sort after "…:05.5Z" of the same second.
    const auto newer = [](const Video& a, const Video& b) {
        utility::time_point ta, tb;
        if (!utility::parse_rfc3339(a.localtime, ta) || !utility::parse_rfc3339(b.localtime, tb))
            return a.localtime > b.localtime;
        return ta.seconds != tb.seconds ? ta.seconds > tb.seconds : ta.nanos > tb.nanos;
    };
    std::stable_sort(videos.begin(), videos.end(), newer);
    if (videos.size() > options_.Limit) videos.resize(options_.Limit);
    if (auto e = write(folder_, "videos.json", videos)) return e;
    return std::move(bad.e);
}

namespace {

// The summary, the two file lists and the graph, which a report root and a user folder both begin with.
void root_steps(first_error& first, const std::string& interval, const std::string& folder,
                const config::Options& options, const folders& sub) {
    first.note(SummaryBuilder(folder).Build(sub));
    const FilesBuilder files(folder, options.Limit);
    first.note(files.BuildDownloads(sub));
    first.note(files.BuildUploads(sub));
    first.note(GraphBuilder(interval, folder, options).Build(sub));
}

}  // namespace

utility::error UserBuilder::Build(const folders& sub) const {
    first_error first;
    root_steps(first, interval_, folder_, options_, sub);
    std::vector<std::string> domains;
    if (auto e = top_tables("top_domains", "domains", in(folder_, "domains"), options_.Limit, sub, &TopDomain::domain,
                            domains, first)) {
        first.note(std::move(e));
        return std::move(first.e);
    }
    first.note(SearchesBuilder(folder_).Build(sub));
    first.note(VideosBuilder(folder_, options_).Build(sub));
    first.note(UserTimeOfDayBuilder(folder_, options_.Limit).Build(sub));
    return std::move(first.e);
}

utility::error DomainBuilder::Build(const folders& sub) const {
    first_error first;
    first.note(SummaryBuilder(folder_).Build(sub));
    first.note(GraphBuilder(interval_, folder_, options_).Build(sub));
    std::vector<std::string> users;
    if (auto e = top_tables("top_users", "users", in(folder_, "users"), options_.Limit, sub, &TopUser::user_id, users,
                            first)) {
        first.note(std::move(e));
        return std::move(first.e);
    }
    first.note(DomainTimeOfDayBuilder(folder_, options_.Limit).Build(sub));
    return std::move(first.e);
}

// --- the tree ---

namespace {

// The folders of the users (domains) the merged tables name: "detailed reports for %d users:", then
// one line per name, also for one whose folder failed or whose name cannot be a folder.
template <class Build>
void detailed(const char* what, const std::string& parent, const char* below_name, const std::vector<std::string>& names,
              const folders& sub, first_error& first, Build build) {
    utility::logf("detailed reports for {} {}s:", names.size(), what);
    for (const auto& name : names) {
        const auto t0 = std::chrono::steady_clock::now();
        std::string folder_name;
        if (utility::folder_name(name, folder_name)) {
            utility::logf("    skipping {} \"{}\": unsafe folder name", what, printable(name));
        } else {
            const std::string folder = in(parent, folder_name);
            if (auto e = generator::tree::make_folders(folder)) {
                first.note(std::move(e));
            } else {
                std::error_code ec;
                folders own;
                for (const auto& f : sub) {
                    const std::string o = in(in(f, below_name), folder_name);
                    if (fs::is_directory(o, ec)) own.push_back(o);
                }
                first.note(build(name, folder, own));
            }
        }
        utility::logf("    {}, took {:.2f} seconds", printable(name), seconds_since(t0));
    }
}

}  // namespace

utility::error PeriodicBuilder::Build(const folders& sub) const {
    first_error first;
    root_steps(first, interval_, target_, options_, sub);

    const std::string users_folder = in(target_, "users");
    std::vector<std::string> users;
    if (auto e = top_tables("top_users", "users", users_folder, options_.Limit, sub, &TopUser::user_id, users, first))
        first.note(std::move(e));
    detailed("user", users_folder, "users", users, sub, first, [&](const std::string& id, const std::string& folder, const folders& own) {
        return UserBuilder(id, interval_, folder, options_).Build(own);
    });

    const std::string domains_folder = in(target_, "domains");
    std::vector<std::string> domains;
    if (auto e = top_tables("top_domains", "domains", domains_folder, options_.Limit, sub, &TopDomain::domain, domains,
                            first))
        first.note(std::move(e));
    detailed("domain", domains_folder, "domains", domains, sub, first,
             [&](const std::string&, const std::string& folder, const folders& own) {
                 return DomainBuilder(interval_, folder, options_).Build(own);
             });
    return std::move(first.e);
}

namespace {

// The tree, then its build record; an error writing the record is left to the completeness check of
// the caller, which finds the file missing.
utility::error with_record(const PeriodicBuilder& builder, const std::string& target, const folders& sub) {
    auto e = builder.Build(sub);
    Generated g;
    g.success = !e;
    g.error = e ? e.text() : "";
    g.generated = utility::time_point::now();
    (void)write(target, "generated.json", g);
    return e;
}

}  // namespace

utility::error MonthlyBuilder::Build(const folders& days) const { return with_record(builder_, target_, days); }
utility::error YearlyBuilder::Build(const folders& months) const { return with_record(builder_, target_, months); }

}  // namespace periodic
