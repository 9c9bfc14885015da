#include "services/traffic/ingestor/ingestor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "platform/files/files.hpp"
#include "services/utility/text.hpp"

namespace ingestor {

namespace testing {
void (*step)(const char*) = nullptr;
}

namespace {

constexpr const char* create_sql =
    "CREATE TABLE records ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, "
    "timestamp DATETIME NOT NULL, "
    "milliseconds INTEGER NOT NULL, "
    "session INTEGER NOT NULL, "
    "user_id VARCHAR(128) NOT NULL, "
    "user_ip VARCHAR(128) NOT NULL, "
    "user_name varchar(128) NOT NULL, "
    "request_size INTEGER NOT NULL, "
    "response_size INTEGER NOT NULL, "
    "response_code INTEGER NOT NULL, "
    "response_status VARCHAR(128) NOT NULL, "
    "response_time INTEGER NOT NULL, "
    "request_method VARCHAR(64) NOT NULL, "
    "categories INTEGER NOT NULL, "
    "verdict VARCHAR(254) NOT NULL, "
    "scan_time INTEGER NOT NULL, "
    "policy VARCHAR(128) NOT NULL, "
    "member VARCHAR(128) NOT NULL, "
    "module VARCHAR(128) NOT NULL, "
    "param1 VARCHAR(254) NOT NULL, "
    "param2 VARCHAR(254) NOT NULL, "
    "domain VARCHAR(254) NOT NULL, "
    "request_url VARCHAR(4096) NOT NULL)";

constexpr const char* insert_sql =
    "INSERT INTO records (timestamp, milliseconds, session, user_id, user_ip, user_name, policy, member, "
    "request_size, response_size, response_code, response_status, response_time, request_method, categories, "
    "verdict, scan_time, module, param1, param2, domain, request_url) VALUES ($timestamp, $milliseconds, "
    "$session, $user_id, $user_ip, $user_name, $policy, $member, $request_size, $response_size, $response_code, "
    "$response_status, $response_time, $request_method, $categories, $verdict, $scan_time, $module, $param1, "
    "$param2, $domain, $request_url)";

constexpr const char* parameter_names[22] = {
    "$timestamp", "$milliseconds", "$session", "$user_id", "$user_ip", "$user_name", "$policy", "$member",
    "$request_size", "$response_size", "$response_code", "$response_status", "$response_time", "$request_method",
    "$categories", "$verdict", "$scan_time", "$module", "$param1", "$param2", "$domain", "$request_url"};

constexpr const char* collected_sql =
    "CREATE TABLE IF NOT EXISTS collected_logs (path TEXT PRIMARY KEY NOT NULL, bytes INTEGER NOT NULL)";

void step(const char* point) {
    if (testing::step) testing::step(point);
}

// Creates `path` as a new empty regular file, never through a link.
utility::error create_file(const std::string& path) {
    int fd = -1;
    if (auto e = utility::open_regular_file(path, O_RDWR | O_CREAT | O_EXCL, fd, 0644)) return e;
    ::close(fd);
    return {};
}

bool exists(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

void put2(char* p, int v) {
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
}

// A write that failed half-way leaves a hot journal behind; opening and reading plays it back now, so
// read-only readers find the file as it was before the pass.
void settle(const std::string& path) {
    if (!exists(path + "-journal")) return;
    sqlite::connection again;
    // Best effort: a file that cannot be played back now is played back by its next reader.
    if (!again.open(path, SQLITE_OPEN_READWRITE)) (void)again.exec("SELECT count(*) FROM sqlite_master");
}

}  // namespace

std::string format_timestamp(std::int64_t micros) {
    std::int64_t secs = micros / 1000000;
    std::int64_t frac = micros % 1000000;
    if (frac < 0) {
        frac += 1000000;
        --secs;
    }
    const std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[40];
    const int year = tm.tm_year + 1900;
    std::string out;
    if (year >= 0 && year <= 9999) {
        buf[0] = static_cast<char>('0' + year / 1000);
        buf[1] = static_cast<char>('0' + year / 100 % 10);
        buf[2] = static_cast<char>('0' + year / 10 % 10);
        buf[3] = static_cast<char>('0' + year % 10);
        buf[4] = '-';
        put2(buf + 5, tm.tm_mon + 1);
        buf[7] = '-';
        put2(buf + 8, tm.tm_mday);
        buf[10] = ' ';
        put2(buf + 11, tm.tm_hour);
        buf[13] = ':';
        put2(buf + 14, tm.tm_min);
        buf[16] = ':';
        put2(buf + 17, tm.tm_sec);
        out.assign(buf, 19);
    } else {
        const int n = std::snprintf(buf, sizeof buf, "%d-%02d-%02d %02d:%02d:%02d", year, tm.tm_mon + 1, tm.tm_mday,
                                    tm.tm_hour, tm.tm_min, tm.tm_sec);
        out.assign(buf, static_cast<std::size_t>(n));
    }
    if (frac != 0) {
        char digits[7];
        for (int i = 5; i >= 0; --i) {
            digits[i] = static_cast<char>('0' + frac % 10);
            frac /= 10;
        }
        int n = 6;
        while (digits[n - 1] == '0') --n;
        out += '.';
        out.append(digits, static_cast<std::size_t>(n));
    }
    return out;
}

const utility::error& ErrNoRecordsTable() {
    static const utility::error e("no such table: records", 0x7ec0);
    return e;
}

utility::error CreateIngestor(const std::string& path) {
    if (path.empty()) return utility::error("empty path to the database to create");
    if (exists(path)) return utility::error("cannot create database, file " + path + " already exists");
    if (auto e = create_file(path)) return e;
    sqlite::connection db;
    auto e = db.open_regular(path, SQLITE_OPEN_READWRITE);
    if (!e) e = db.exec(create_sql);
    if (!e) e = db.close();
    if (e) {
        (void)db.close();  // the first failure is the one told
        ::unlink(path.c_str());
        return e;
    }
    return {};
}

utility::error CreateDayDatabase(const std::string& path, bool replace) {
    if (path.empty()) return utility::error("empty path to the database to create");
    if (!replace && exists(path)) return utility::error("cannot create database, file " + path + " already exists");
    const std::string temp = path + ".temp";
    // What a run stopped while creating left behind.
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return utility::os_error("remove", temp, errno);
    if (auto e = create_file(temp)) return e;
    step("created");
    sqlite::connection db;
    auto e = db.open_regular(temp, SQLITE_OPEN_READWRITE);
    if (!e) e = db.exec("BEGIN");
    if (!e) e = db.exec(create_sql);
    if (!e) e = db.exec(collected_sql);
    if (!e) e = db.exec("COMMIT");
    if (!e) e = db.close();
    if (e) {
        static_cast<void>(db.close());  // the first error is the one reported
        ::unlink(temp.c_str());
        ::unlink((temp + "-journal").c_str());
        return e;
    }
    step("schema");
    const int rc = replace ? ::rename(temp.c_str(), path.c_str())
                           : ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
    if (rc != 0) {
        const int code = errno;
        ::unlink(temp.c_str());
        return utility::os_error("rename", temp, code);
    }
    // The new name survives a crash only once its folder is flushed.
    if (auto e = utility::flush_folder(utility::folder_of(path))) return e;
    step("renamed");
    return {};
}

utility::error OpenIngestor(const std::string& path, Ingestor& out) {
    if (path.empty()) return utility::error("empty path to the database to open");
    if (!exists(path)) return utility::error("cannot open database, file " + path + " does not exist");
    Ingestor in;
    in.path_ = path;
    if (auto e = in.db_.open_regular(path, SQLITE_OPEN_READWRITE)) return e;
    {
        // SQLite names are case-insensitive: RECORDS is the same table.
        sqlite::statement st;
        if (auto e = in.db_.prepare("SELECT type FROM main.sqlite_master WHERE name = 'records' COLLATE NOCASE", st))
            return utility::error("cannot read the schema of " + path + ": " + e.text());
        bool row = false;
        if (auto e = st.step(row)) return utility::error("cannot read the schema of " + path + ": " + e.text());
        if (!row || st.column_text(0) != "table") return ErrNoRecordsTable();
    }
    if (auto e = in.db_.exec("BEGIN")) return utility::error("cannot begin a transaction on " + path + ": " + e.text());
    in.in_transaction_ = true;
    if (auto e = in.db_.prepare(insert_sql, in.insert_)) {
        return utility::error("cannot prepare the insert into " + path + ": " + e.text());
    }
    for (int i = 0; i < 22; ++i) in.index_[i] = in.insert_.index(parameter_names[i]);
    out = std::move(in);
    return {};
}

Ingestor::~Ingestor() { Rollback(); }

namespace {

// The text itself when it is ASCII, else its valid UTF-8 form kept in `room`: a log written by anything
// but the proxy may hold any bytes, and readers of the database expect UTF-8 text.
std::string_view valid_text(const std::string& text, std::string& room) {
    for (const char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) {
            room = utility::replace_invalid_utf8(text);
            return room;
        }
    return text;
}

}  // namespace

utility::error Ingestor::Ingest(const input::Record& r) {
    if (!in_transaction_) return utility::error("the database " + path_ + " is not open");
    stamp_ = format_timestamp(r.Timestamp);
    auto& s = insert_;
    const int* x = index_;
    s.bind(x[0], std::string_view(stamp_));
    s.bind(x[1], r.Milliseconds);
    s.bind(x[2], r.Session);
    s.bind(x[3], valid_text(r.UserID, valid_[3]));
    s.bind(x[4], valid_text(r.UserIP, valid_[4]));
    s.bind(x[5], valid_text(r.UserName, valid_[5]));
    s.bind(x[6], valid_text(r.Policy, valid_[6]));
    s.bind(x[7], valid_text(r.Member, valid_[7]));
    s.bind(x[8], r.RequestSize);
    s.bind(x[9], r.ResponseSize);
    s.bind(x[10], r.ResponseCode);
    s.bind(x[11], valid_text(r.ResponseStatus, valid_[11]));
    s.bind(x[12], r.ResponseTime);
    s.bind(x[13], valid_text(r.RequestMethod, valid_[13]));
    s.bind(x[14], r.Categories);
    s.bind(x[15], valid_text(r.Verdict, valid_[15]));
    s.bind(x[16], r.ScanTime);
    s.bind(x[17], valid_text(r.Module, valid_[17]));
    s.bind(x[18], valid_text(r.Param1, valid_[18]));
    s.bind(x[19], valid_text(r.Param2, valid_[19]));
    s.bind(x[20], valid_text(r.Domain, valid_[20]));
    s.bind(x[21], valid_text(r.RequestUrl, valid_[21]));
    const auto e = s.run();
    if (e) return utility::error("cannot insert into " + path_ + ": " + e.text());
    last_id_ = db_.last_insert_rowid();
    step("inserted");
    return {};
}

utility::error Ingestor::Collected(const std::string& log, std::int64_t& bytes) {
    bytes = 0;
    if (!in_transaction_) return utility::error("the database " + path_ + " is not open");
    if (auto e = db_.exec(collected_sql))
        return utility::error("cannot keep the collected logs in " + path_ + ": " + e.text());
    sqlite::statement st;
    if (auto e = db_.prepare("SELECT bytes FROM collected_logs WHERE path = $path", st))
        return utility::error("cannot read the collected logs of " + path_ + ": " + e.text());
    st.bind(st.index("$path"), std::string_view(log));
    bool row = false;
    auto e = st.step(row);
    if (!e && row) e = st.read(0, bytes);
    if (e) return utility::error("cannot read the collected logs of " + path_ + ": " + e.text());
    return {};
}

utility::error Ingestor::SetCollected(const std::string& log, std::int64_t bytes) {
    if (!in_transaction_) return utility::error("the database " + path_ + " is not open");
    sqlite::statement st;
    auto e = db_.prepare("INSERT INTO collected_logs (path, bytes) VALUES ($path, $bytes) "
                         "ON CONFLICT (path) DO UPDATE SET bytes = max(bytes, excluded.bytes)", st);
    if (!e) {
        st.bind(st.index("$path"), std::string_view(log));
        st.bind(st.index("$bytes"), bytes);
        e = st.run();
    }
    if (e) return utility::error("cannot record the collected log in " + path_ + ": " + e.text());
    return {};
}

utility::error Ingestor::Commit() {
    if (!in_transaction_) return {};
    insert_.finalize();
    auto e = db_.exec("COMMIT");
    if (e) {
        e = utility::error("cannot commit " + path_ + ": " + e.text());
        (void)db_.exec("ROLLBACK");  // what failed is told; the journal is played back below
    }
    in_transaction_ = false;
    if (auto c = db_.close(); c && !e) e = utility::error("cannot close " + path_ + ": " + c.text());
    if (e) settle(path_);
    return e;
}

void Ingestor::Rollback() {
    insert_.finalize();
    // Best effort: what is left uncommitted is played back from the journal by settle.
    if (in_transaction_ && db_.is_open()) (void)db_.exec("ROLLBACK");
    in_transaction_ = false;
    if (db_.is_open()) {
        (void)db_.close();
        settle(path_);
    }
}

}  // namespace ingestor
