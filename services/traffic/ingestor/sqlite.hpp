#pragma once
// A small owner of SQLite connections and prepared statements. Values only ever reach SQL as bound
// parameters; statement texts are fixed in the code.
#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/files/error.hpp"

namespace ingestor::sqlite {

class statement;

class connection {
public:
    connection() = default;
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;
    connection(connection&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
    connection& operator=(connection&& other) noexcept;
    ~connection() { (void)close(); }  // a failure here has nobody left to tell

    // sqlite3_open_v2 with the given SQLITE_OPEN_* flags; the error names the file.
    utility::error open(const std::string& path, int flags);
    // The same for a file that must already be a regular file reached without a link: SQLite itself
    // would write through a link and block on a FIFO.
    utility::error open_regular(const std::string& path, int flags);
    // Runs one fixed statement text that takes no values.
    utility::error exec(const char* sql);
    utility::error prepare(const char* sql, statement& out);
    // How long a statement waits for another connection's lock (a commit in progress) before it
    // fails with "database is locked".
    void busy_timeout(int milliseconds) { sqlite3_busy_timeout(db_, milliseconds); }
    // Closes the connection; statements prepared on it must be finalized first.
    utility::error close();

    bool is_open() const noexcept { return db_ != nullptr; }
    sqlite3* handle() const noexcept { return db_; }
    std::int64_t last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
    // The connection's last error text.
    std::string message() const;

private:
    sqlite3* db_ = nullptr;
};

class statement {
public:
    statement() = default;
    statement(const statement&) = delete;
    statement& operator=(const statement&) = delete;
    statement(statement&& other) noexcept : st_(other.st_) { other.st_ = nullptr; }
    statement& operator=(statement&& other) noexcept;
    ~statement() { finalize(); }

    // The index of a named parameter ("$name"), 0 when the statement has none of that name.
    int index(const char* name) const { return sqlite3_bind_parameter_index(st_, name); }
    // Texts are bound without a copy: they must stay alive until the statement is stepped.
    void bind(int index, std::int64_t value) { sqlite3_bind_int64(st_, index, value); }
    void bind(int index, std::string_view text) {
        sqlite3_bind_text64(st_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
    }
    // Steps once: true with a row, false when done; an error otherwise. Resets after done or error.
    utility::error step(bool& row);
    utility::error run();  // steps to the end, ignoring rows
    int column_count() const { return sqlite3_column_count(st_); }
    std::int64_t column_int64(int i) const { return sqlite3_column_int64(st_, i); }
    std::string column_text(int i) const;
    // Checked reads: a NULL, a value of another type or (for unsigned) a negative number is an error
    // naming the column, never a silent 0.
    bool is_null(int i) const { return sqlite3_column_type(st_, i) == SQLITE_NULL; }
    utility::error read(int i, std::uint64_t& out) const;
    utility::error read(int i, std::int64_t& out) const;
    utility::error read(int i, std::string& out) const;
    void reset() { sqlite3_reset(st_); }
    void finalize();

private:
    friend class connection;
    sqlite3_stmt* st_ = nullptr;
};

// Whether the error is SQLite's of the disk (full, or failing) rather than one of the data: a report
// built while the disk is full lacks what could not be read, and must not stand for the day.
bool is_disk_error(const utility::error& e);

}  // namespace ingestor::sqlite
