#include "services/traffic/specific/specific.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <system_error>

#include "include.core/utility/log/log.hpp"
#include "services/traffic/generator/records.hpp"
#include "services/traffic/generator/tree_steps.hpp"
#include "services/traffic/videos/videos.hpp"
#include "services/utility/folder_name.hpp"
#include "services/utility/json_record.hpp"

namespace specific {

namespace testing {
utility::error (*top_table_fault)(const std::string& stem, const scope& s) = nullptr;
}

namespace {

using generator::tree::first_error;
using generator::tree::make_folder;
using generator::tree::printable;
using generator::tree::seconds_since;
using generator::tree::write;


std::string in(const std::string& folder, const char* name) { return folder + "/" + name; }


// Runs one query family into a fresh result and writes it; a failed query writes nothing.
template <class R, class F>
utility::error generated(const std::string& folder, const char* name, F&& generate) {
    R result{};
    if (auto e = generate(result)) return e;
    return write(folder, name, result);
}




// The six table pairs of one family; `Row` is TopUser or TopDomain.
template <class Generator, class Row, class Name>
utility::error top_tables(const char* family, const std::string& folder, std::uint64_t limit, connection& db,
                          const scope& s, Name name_of, std::vector<std::string>& named) {
    named.clear();
    if (auto e = make_folder(folder)) return e;
    std::set<std::string> names;
    for (const auto kind : generator::top_kinds) {
        const std::string stem = std::string(family) + "_" + generator::top_kind_name(kind);
        std::vector<Row> table;
        Row total;
        utility::error e;
        if (testing::top_table_fault) e = testing::top_table_fault(stem, s);
        if (!e) e = Generator(kind, limit).Generate(db, s, table, total);
        if (e) return e;
        // The table files are written as well as they can be; the names count either way.
        (void)write(folder, stem + ".table.json", table);
        (void)write(folder, stem + ".total.json", total);
        for (const auto& row : table) names.insert(name_of(row));
    }
    named.assign(names.begin(), names.end());
    return {};
}

// Copies of the columns the reports read in the connection's temporary schema, one in the order of
// the users and one in the order of the domains, each indexed on its column: a user's or a domain's
// family then reads its own rows, side by side, instead of the whole table. The report root still
// reads `records` itself, whose full scans beat an index walk there. The database file is not touched.
class narrow_copies {
public:
    explicit narrow_copies(connection& db) : db_(db) {
        by_user_ = make("records_by_user", "user_id");
        by_domain_ = make("records_by_domain", "domain");
    }
    ~narrow_copies() {
        if (by_user_) (void)db_.exec("DROP TABLE temp.records_by_user");
        if (by_domain_) (void)db_.exec("DROP TABLE temp.records_by_domain");
    }
    // Without its copy, a family reads `records` (slower, the same rows).
    scope user(std::string id) const {
        auto s = scope::user(std::move(id));
        if (by_user_) s.table = "temp.records_by_user";
        return s;
    }
    scope domain(std::string name) const {
        auto s = scope::domain(std::move(name));
        if (by_domain_) s.table = "temp.records_by_domain";
        return s;
    }

private:
    bool make(const std::string& table, const std::string& column) {
        const std::string create = "CREATE TEMP TABLE " + table + " AS SELECT id, timestamp, session, user_id, policy, "
                                   "domain, request_url, request_method, request_size, response_size, verdict, "
                                   "categories FROM main.records ORDER BY " + column + ", id";
        if (db_.exec(create.c_str())) return false;
        const std::string index = "CREATE INDEX temp." + table + "_" + column + " ON " + table + " (" + column + ")";
        if (db_.exec(index.c_str())) {
            (void)db_.exec(("DROP TABLE temp." + table).c_str());
            return false;
        }
        return true;
    }
    connection& db_;
    bool by_user_ = false, by_domain_ = false;
};

}  // namespace

// --- steps ---

utility::error SummaryBuilder::Build(connection& db, const scope& s) const {
    return generated<generator::Summary>(folder_, "summary.json",
                                         [&](auto& r) { return generator::SummaryGenerator().Generate(db, s, r); });
}

utility::error FilesBuilder::BuildDownloads(connection& db, const scope& s) const {
    return generated<std::vector<generator::DownloadedFile>>(folder_, "downloaded_files.json", [&](auto& r) {
        return generator::FilesGenerator(limit_).GenerateDownloads(db, s, r);
    });
}

utility::error FilesBuilder::BuildUploads(connection& db, const scope& s) const {
    return generated<std::vector<generator::UploadedFile>>(folder_, "uploaded_files.json", [&](auto& r) {
        return generator::FilesGenerator(limit_).GenerateUploads(db, s, r);
    });
}

utility::error GraphBuilder::Build(connection& db, const scope& s) const {
    return generated<std::vector<generator::GraphRecord>>(folder_, "graph.json", [&](auto& rows) {
        if (interval_ == "realtime") return generator::GraphRealtimeGenerator(options_.Seconds).Generate(db, s, rows);
        int y = 0, m = 0, d = 0;
        char tail = 0;
        if (interval_.size() != 10 || std::sscanf(interval_.c_str(), "%4d-%2d-%2d%c", &y, &m, &d, &tail) != 3 ||
            m < 1 || m > 12 || d < 1 || d > 31)
            return utility::error("cannot read \"" + interval_ + "\" as a date YYYY-MM-DD");
        return generator::GraphDailyGenerator(y, m, d).Generate(db, s, rows);
    });
}

utility::error UsersBuilder::Build(connection& db, const scope& s, std::vector<std::string>& named) const {
    return top_tables<generator::TopUsersGenerator, generator::TopUser>(
        "top_users", folder_, limit_, db, s, [](const generator::TopUser& r) { return r.user_id; }, named);
}

utility::error DomainsBuilder::Build(connection& db, const scope& s, std::vector<std::string>& named) const {
    return top_tables<generator::TopDomainsGenerator, generator::TopDomain>(
        "top_domains", folder_, limit_, db, s, [](const generator::TopDomain& r) { return r.domain; }, named);
}

utility::error SearchesBuilder::Build(connection& db, const scope& s) const {
    return generated<std::vector<generator::Search>>(
        folder_, "searches.json", [&](auto& r) { return generator::SearchesGenerator().Generate(db, s, r); });
}

utility::error VideosBuilder::Build(connection& db, const scope& s) const {
    return generated<std::vector<generator::Video>>(
        folder_, "videos.json", [&](auto& r) { return generator::VideosGenerator(lookup_).Generate(db, s, r); });
}

utility::error TimeOfDayBuilder::Build(connection& db, const scope& s) const {
    static constexpr std::pair<generator::time_of_day_measure, const char*> files[] = {
        {generator::time_of_day_measure::request_url, "time_of_day_by_request_url.json"},
        {generator::time_of_day_measure::request_size, "time_of_day_by_request_size.json"},
        {generator::time_of_day_measure::response_size, "time_of_day_by_response_size.json"}};
    for (const auto& [measure, name] : files) {
        auto e = generated<std::vector<generator::TimeOfDayRecord>>(folder_, name, [&, m = measure](auto& r) {
            return generator::TimeOfDayGenerator(m, limit_).Generate(db, s, r);
        });
        if (e) return e;
    }
    return {};
}

// --- user and domain folders ---

namespace {

// The summary, the two file lists and the graph, which a report root and a user folder both begin with.
void root_steps(first_error& first, const std::string& interval, const std::string& folder,
                const config::Options& options, connection& db, const scope& s) {
    first.note(SummaryBuilder(folder).Build(db, s));
    const FilesBuilder files(folder, options.Limit);
    first.note(files.BuildDownloads(db, s));
    first.note(files.BuildUploads(db, s));
    first.note(GraphBuilder(interval, folder, options).Build(db, s));
}

}  // namespace

utility::error UserBuilder::Build(connection& db, const scope& s) const {
    first_error first;
    root_steps(first, interval_, folder_, options_, db, s);
    std::vector<std::string> domains;
    if (auto e = DomainsBuilder(in(folder_, "domains"), options_.Limit).Build(db, s, domains)) {
        first.note(std::move(e));
        return std::move(first.e);
    }
    first.note(SearchesBuilder(folder_).Build(db, s));
    // A lookup of its own for every user: its cache starts from what the file holds now.
    const auto lookup = videos::NewLookup(videos::ConfigFrom(options_));
    first.note(VideosBuilder(folder_, *lookup).Build(db, s));
    first.note(UserTimeOfDayBuilder(folder_, options_.Limit).Build(db, s));
    return std::move(first.e);
}

utility::error DomainBuilder::Build(connection& db, const scope& s) const {
    first_error first;
    first.note(SummaryBuilder(folder_).Build(db, s));
    first.note(GraphBuilder(interval_, folder_, options_).Build(db, s));
    std::vector<std::string> users;
    if (auto e = UsersBuilder(in(folder_, "users"), options_.Limit).Build(db, s, users)) {
        first.note(std::move(e));
        return std::move(first.e);
    }
    first.note(DomainTimeOfDayBuilder(folder_, options_.Limit).Build(db, s));
    return std::move(first.e);
}

namespace {

// The folders of the users (domains) a family named: "Detailed reports for %d users:", then one line
// per item, also for an item whose folder failed or whose name cannot be a folder.
template <class Builder, class Narrow>
utility::error detailed(const char* what, const std::string& parent, const std::vector<std::string>& names,
                        const std::string& interval, const config::Options& options, connection& db,
                        Narrow narrow) {
    first_error first;
    utility::logf("Detailed reports for {} {}s:", names.size(), what);
    for (const auto& name : names) {
        const auto t0 = std::chrono::steady_clock::now();
        std::string folder_name;
        if (utility::folder_name(name, folder_name)) {
            utility::logf("    skipping {} \"{}\": unsafe folder name", what, printable(name));
        } else {
            const std::string folder = parent + "/" + folder_name;
            if (auto e = generator::tree::make_folders(folder)) first.note(std::move(e));
            else first.note(Builder(interval, folder, options).Build(db, narrow(name)));
        }
        utility::logf("    {}, took {:.2f} seconds", printable(name), seconds_since(t0));
    }
    return std::move(first.e);
}

}  // namespace

utility::error SpecificBuilder::Build(connection& db, const scope& s) const {
    const narrow_copies copies(db);
    first_error first;
    root_steps(first, interval_, folder_, options_, db, s);

    const std::string users_folder = in(folder_, "users");
    std::vector<std::string> users;
    if (auto e = UsersBuilder(users_folder, options_.Limit).Build(db, s, users)) first.note(std::move(e));
    else first.note(detailed<UserBuilder>("user", users_folder, users, interval_, options_, db,
                                          [&](std::string id) { return copies.user(std::move(id)); }));

    const std::string domains_folder = in(folder_, "domains");
    std::vector<std::string> domains;
    if (auto e = DomainsBuilder(domains_folder, options_.Limit).Build(db, s, domains)) first.note(std::move(e));
    else first.note(detailed<DomainBuilder>("domain", domains_folder, domains, interval_, options_, db,
                                            [&](std::string name) { return copies.domain(std::move(name)); }));
    return std::move(first.e);
}

// --- day ---

DailyBuilder NewDailyBuilder(int year, int month, int day, std::string folder, config::Options options) {
    return DailyBuilder(fmt::format("{:04d}-{:02d}-{:02d}", year, month, day), std::move(folder), std::move(options));
}

utility::error DailyBuilder::Build(connection& db, const scope& s) const {
    auto e = specific_.Build(db, s);
    generator::Generated g;
    g.success = !e;
    g.error = e ? e.text() : "";
    g.generated = utility::time_point::now();
    (void)write(folder_, "generated.json", g);
    return e;
}

}  // namespace specific
