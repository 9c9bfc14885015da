// One day tree (limit 10, no video key) from a day database of a million skewed records, beside the
// sqlite3 shell running the same aggregates as plain SELECTs, read-only, for the root and for every
// user and domain folder of that tree. The tree is built twice: by the daily builder alone, and by
// `ledgerd -action history` over a stats folder holding only that day (listing, lock, flush and swap
// included). Prints the times, records per second and peak RSS.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "services/traffic/ingestor/ingestor.hpp"
#include "services/traffic/specific/specific.hpp"
#include "services/utility/json_record.hpp"

extern char** environ;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Runs the program with standard input and output (and error, when named) redirected; its peak RSS in
// KiB, -1 on failure.
long run(const std::vector<std::string>& argv, const std::string& in, const std::string& out,
         const std::string& err = "") {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!err.empty()) posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    const int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    rusage ru{};
    ::wait4(pid, &status, 0, &ru);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ru.ru_maxrss : -1;
}

std::string literal(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

// The names a folder's six top tables hold.
std::set<std::string> named(const std::string& folder, const char* family, const char* key) {
    std::set<std::string> out;
    for (const char* kind : {"by_request_size", "by_request_url", "by_response_size", "blocked", "offensive", "excluded"}) {
        std::string text;
        boost::json::value v;
        if (utility::read_whole_file(folder + "/top_" + family + "_" + kind + ".table.json", text) ||
            utility::parse_json(text, v) || !v.is_array())
            continue;
        for (const auto& row : v.get_array()) out.insert(std::string(row.at(key).as_string()));
    }
    return out;
}

// The statements the builders run for one folder, as plain SELECTs with the value written in.
std::string folder_sql(const std::string& where_column, const std::string& value, bool user_folder, bool domain_folder) {
    const std::string w = where_column.empty() ? "" : " WHERE " + where_column + " = " + literal(value);
    const std::string a = where_column.empty() ? "" : " AND " + where_column + " = " + literal(value);
    std::string sql;
    sql += "SELECT COUNT(request_url), SUM(response_size), SUM(request_size), COUNT(DISTINCT user_id), "
           "COUNT(DISTINCT policy), COUNT(DISTINCT domain), SUM(verdict = 'forward'), SUM(verdict = 'block'), "
           "SUM(verdict = 'adapt'), SUM(verdict = 'rescan'), SUM(verdict = 'bypass'), SUM(verdict = 'error'), "
           "SUM((categories & 1202599260170) <> 0) FROM records" + w + ";\n";
    if (!domain_folder) {
        sql += "SELECT timestamp, session, user_id, response_size, request_url FROM records" + w +
               " ORDER BY response_size DESC LIMIT 10;\n";
        sql += "SELECT timestamp, session, user_id, request_size, request_url FROM records" + w +
               " ORDER BY request_size DESC LIMIT 10;\n";
    }
    sql += "SELECT strftime('%Y-%m-%d %H:00', timestamp) AS h, COUNT(request_url), SUM(request_size), "
           "SUM(response_size), SUM(verdict = 'forward'), SUM(verdict = 'block'), SUM(verdict = 'adapt'), "
           "SUM(verdict = 'bypass') FROM records WHERE timestamp >= '2024-05-06 00:00:00' AND timestamp <= "
           "'2024-05-06 23:59:59'" + a + " GROUP BY h ORDER BY h;\n";
    const char* values[] = {"SUM(request_size)", "COUNT(request_url)", "SUM(response_size)", "SUM(verdict = 'block')",
                            "SUM((categories & 1202599260170) <> 0)", "SUM(verdict = 'bypass')"};
    for (int i = 0; i < 6; ++i) {
        const std::string having = i >= 3 ? " HAVING value > 0" : "";
        if (!user_folder)
            sql += std::string("SELECT user_id, ") + values[i] + " AS value FROM records" + w +
                   " GROUP BY user_id" + having + " ORDER BY value DESC LIMIT 10;\n";
        if (!domain_folder)
            sql += std::string("SELECT domain, ") + values[i] + " AS value, MAX(categories), COUNT(DISTINCT user_id) "
                   "FROM records" + w + " GROUP BY domain" + having + " ORDER BY value DESC LIMIT 10;\n";
    }
    if (user_folder) {
        sql += "SELECT domain, user_id, request_url FROM records WHERE (domain LIKE '%google%' OR domain LIKE "
               "'%bing%') AND request_method <> 'CONNECT'" + a + ";\n";
        sql += "SELECT timestamp, session, domain, request_url, user_id FROM records WHERE domain LIKE "
               "'%youtube.com' AND request_method <> 'CONNECT'" + a + ";\n";
    }
    if (user_folder || domain_folder) {
        for (const char* m : {"COUNT(domain)", "SUM(request_size)", "SUM(response_size)"})
            sql += std::string("SELECT domain, strftime('%H', timestamp, 'localtime') AS hour, ") + m +
                   " FROM records" + w + " GROUP BY domain, hour ORDER BY domain, hour;\n";
    }
    return sql;
}

}  // namespace

int main() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    const long records = std::getenv("BENCH_RECORDS") ? std::atol(std::getenv("BENCH_RECORDS")) : 1000000;
    char tmpl[] = "/tmp/ostrany-bench-ledgerd-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    const std::string root = tmpl, db_path = root + "/2024-05-06.sqlite", tree = root + "/2024-05-06.temp";
    std::filesystem::create_directories(tree);
    if (auto e = ingestor::CreateIngestor(db_path)) {
        std::fprintf(stderr, "create: %s\n", e.text().c_str());
        return 1;
    }
    const auto made = std::chrono::steady_clock::now();
    if (run({"python3", std::string(OSTRANY_SOURCE_DIR) + "/bench/ledgerd/make_day.py", db_path, std::to_string(records)},
            "/dev/null", "/dev/null") < 0) {
        std::fprintf(stderr, "make_day.py failed\n");
        return 1;
    }
    std::printf("day database: %ld records, %.1f MB, made in %.1f s\n", records,
                static_cast<double>(std::filesystem::file_size(db_path)) / 1e6, seconds_since(made));

    // Ours: the whole day tree, the per-item log lines into a file.
    generator::connection db;
    if (auto e = generator::open_report_database(db_path, db)) return 1;
    config::Options o;
    o.Limit = 10;
    std::fflush(stderr);
    const int saved = ::dup(2);
    const int log = ::open((root + "/build.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(log, 2);
    const auto t0 = std::chrono::steady_clock::now();
    const auto e = specific::NewDailyBuilder(2024, 5, 6, tree, o).Build(db);
    const double ours = seconds_since(t0);
    ::dup2(saved, 2);
    ::close(log);
    if (e) std::fprintf(stderr, "build: %s\n", e.text().c_str());
    rusage self{};
    ::getrusage(RUSAGE_SELF, &self);

    // The peer: the same statements for the root and every folder the tree holds.
    const auto users = named(tree + "/users", "users", "user_id");
    const auto domains = named(tree + "/domains", "domains", "domain");
    std::string script = folder_sql("", "", false, false);
    for (const auto& u : users) script += folder_sql("user_id", u, true, false);
    for (const auto& d : domains) script += folder_sql("domain", d, false, true);
    const std::string script_path = root + "/peer.sql";
    std::ofstream(script_path) << script;
    const auto t1 = std::chrono::steady_clock::now();
    const long peer_rss = run({"sqlite3", "-readonly", db_path}, script_path, "/dev/null");
    const double peer = seconds_since(t1);
    if (peer_rss < 0) std::printf("sqlite3 shell failed or missing: peer skipped\n");

    // The same day through the report program: the stats folder holds only that (past) day.
    const std::string stats = root + "/stats", reports = root + "/reports", config = root + "/reporter.json";
    std::filesystem::create_directories(stats);
    std::filesystem::create_directories(reports);
    std::filesystem::create_hard_link(db_path, stats + "/2024-05-06.sqlite");
    std::ofstream(config) << "{\"stats_dir\": \"" << stats << "\", \"reports_dir\": \"" << reports
                          << "\", \"history\": {\"enable\": true}, \"options\": {\"limit\": 10}}";
    const std::string ledgerd = (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() /
                                 "bin" / "ledgerd").string();
    const auto t2 = std::chrono::steady_clock::now();
    const long program_rss = run({ledgerd, "-action", "history", "-config", config}, "/dev/null", "/dev/null",
                                 root + "/ledgerd.log");
    const double program = seconds_since(t2);
    if (program_rss < 0 || !std::filesystem::exists(reports + "/2024-05-06/generated.json"))
        std::printf("ledgerd failed (see its log): %s\n", ledgerd.c_str());

    double load[3] = {0, 0, 0};
    ::getloadavg(load, 3);
    std::printf("folders: %zu users, %zu domains\n", users.size(), domains.size());
    std::printf("%-28s %10s %14s %12s\n", "", "seconds", "records/s", "peak RSS MB");
    std::printf("%-28s %10.2f %14.0f %12.1f\n", "ours (day tree)", ours, records / ours, self.ru_maxrss / 1024.0);
    std::printf("%-28s %10.2f %14.0f %12.1f\n", "ours (ledgerd history)", program, records / program,
                program_rss / 1024.0);
    std::printf("%-28s %10.2f %14.0f %12.1f\n", "sqlite3 -readonly (peer)", peer, records / peer, peer_rss / 1024.0);
    std::printf("ours/peer time: %.3f (target <= 2)\n", ours / peer);
    std::printf("ledgerd/peer time: %.3f (target <= 2)\n", program / peer);
    std::printf("load average: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    std::filesystem::remove_all(root);
    return 0;
}
