#include "services/traffic/ingestor/sqlite.hpp"

namespace ingestor::sqlite {

connection& connection::operator=(connection&& other) noexcept {
    if (this != &other) {
        close();
        db_ = other.db_;
        other.db_ = nullptr;
    }
    return *this;
}

std::string connection::message() const {
    return db_ ? sqlite3_errmsg(db_) : "no database connection";
}

utility::error connection::open(const std::string& path, int flags) {
    close();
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

utility::error connection::exec(const char* sql) {
    statement st;
    if (auto e = prepare(sql, st)) return e;
    return st.run();
}

utility::error connection::prepare(const char* sql, statement& out) {
    out.finalize();
    if (!db_) return utility::error("no database connection");
    if (sqlite3_prepare_v2(db_, sql, -1, &out.st_, nullptr) != SQLITE_OK) return utility::error(message());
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
    sqlite3_reset(st_);
    return utility::error(text);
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

}  // namespace ingestor::sqlite
