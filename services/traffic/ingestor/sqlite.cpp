#include "services/traffic/ingestor/sqlite.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files/files.hpp"

namespace ingestor::sqlite {

namespace {

constexpr int disk_kind = 0xd15c;

// The connection's last error with that text; one of the disk carries a kind of its own.
utility::error failure(sqlite3* db, std::string text) {
    const int code = sqlite3_errcode(db) & 0xff;
    return utility::error(std::move(text), code == SQLITE_FULL || code == SQLITE_IOERR ? disk_kind : 1);
}

}  // namespace

bool is_disk_error(const utility::error& e) { return e.kind() == disk_kind; }

connection& connection::operator=(connection&& other) noexcept {
    if (this != &other) {
        (void)close();
        db_ = other.db_;
        other.db_ = nullptr;
    }
    return *this;
}

std::string connection::message() const {
    return db_ ? sqlite3_errmsg(db_) : "no database connection";
}

utility::error connection::open(const std::string& path, int flags) {
    (void)close();
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close(db);
        return utility::error("cannot open database " + path + ": " + text);
    }
    db_ = db;
    return {};
}

utility::error connection::open_regular(const std::string& path, int flags) {
    // A connection held before is let go; its closing error is not this open's.
    static_cast<void>(close());
    int fd = -1;
    if (auto e = utility::open_regular_file(path, O_RDONLY, fd)) return e;
    struct stat held{};
    const bool known = ::fstat(fd, &held) == 0;
    auto e = open(path, flags | SQLITE_OPEN_NOFOLLOW);
    // The name must still lead to the file that was checked.
    struct stat named{};
    if (!e && (!known || ::lstat(path.c_str(), &named) != 0 || named.st_dev != held.st_dev ||
               named.st_ino != held.st_ino)) {
        static_cast<void>(close());  // the replacement is the error to report
        e = utility::error("cannot open database " + path + ": the file was replaced while it was opened");
    }
    ::close(fd);
    return e;
}

utility::error connection::exec(const char* sql) {
    statement st;
    if (auto e = prepare(sql, st)) return e;
    return st.run();
}

utility::error connection::prepare(const char* sql, statement& out) {
    out.finalize();
    if (!db_) return utility::error("no database connection");
    if (sqlite3_prepare_v2(db_, sql, -1, &out.st_, nullptr) != SQLITE_OK) return failure(db_, message());
    return {};
}

utility::error connection::close() {
    if (!db_) return {};
    const int rc = sqlite3_close(db_);
    if (rc != SQLITE_OK) {
        std::string text = sqlite3_errmsg(db_);
        // Unfinalized statements: let SQLite free the connection once they are gone.
        sqlite3_close_v2(db_);
        db_ = nullptr;
        return utility::error(text);
    }
    db_ = nullptr;
    return {};
}

statement& statement::operator=(statement&& other) noexcept {
    if (this != &other) {
        finalize();
        st_ = other.st_;
        other.st_ = nullptr;
    }
    return *this;
}

void statement::finalize() {
    if (st_) sqlite3_finalize(st_);
    st_ = nullptr;
}

utility::error statement::step(bool& row) {
    row = false;
    const int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) {
        row = true;
        return {};
    }
    if (rc == SQLITE_DONE) {
        sqlite3_reset(st_);
        return {};
    }
    std::string text = sqlite3_errmsg(sqlite3_db_handle(st_));
    auto e = failure(sqlite3_db_handle(st_), std::move(text));
    sqlite3_reset(st_);
    return e;
}

utility::error statement::run() {
    bool row = true;
    while (row) {
        if (auto e = step(row)) return e;
    }
    return {};
}

std::string statement::column_text(int i) const {
    const auto* p = sqlite3_column_text(st_, i);
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(st_, i)))
             : std::string();
}

namespace {

const char* type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER: return "an integer";
        case SQLITE_FLOAT: return "a real number";
        case SQLITE_TEXT: return "a text";
        case SQLITE_BLOB: return "a blob";
        default: return "NULL";
    }
}

utility::error column_error(sqlite3_stmt* st, int i, const std::string& what) {
    const char* name = sqlite3_column_name(st, i);
    return utility::error("column " + std::to_string(i) + " (" + (name ? name : "?") + ") " + what);
}

}  // namespace

utility::error statement::read(int i, std::int64_t& out) const {
    const int type = sqlite3_column_type(st_, i);
    if (type != SQLITE_INTEGER)
        return column_error(st_, i, std::string("holds ") + type_name(type) + " where an integer is expected");
    out = sqlite3_column_int64(st_, i);
    return {};
}

utility::error statement::read(int i, std::uint64_t& out) const {
    std::int64_t v = 0;
    if (auto e = read(i, v)) return e;
    if (v < 0) return column_error(st_, i, "holds the negative number " + std::to_string(v));
    out = static_cast<std::uint64_t>(v);
    return {};
}

utility::error statement::read(int i, std::string& out) const {
    const int type = sqlite3_column_type(st_, i);
    if (type == SQLITE_NULL) return column_error(st_, i, "holds NULL where a text is expected");
    out = column_text(i);
    return {};
}

}  // namespace ingestor::sqlite
