#pragma once
// The day database: one SQLite file holding the table `records`, filled by one collection pass at a
// time inside one transaction.
#include <cstdint>
#include <string>

#include "services/traffic/ingestor/sqlite.hpp"
#include "services/traffic/input/record.hpp"
#include "services/utility/error.hpp"

namespace ingestor {

// The record's time stamp as the `timestamp` column holds it: UTC, "YYYY-MM-DD hh:mm:ss" and up to six
// fraction digits after a ".", trailing zeros dropped (no "." for whole seconds).
std::string format_timestamp(std::int64_t micros);

class Ingestor {
public:
    Ingestor() = default;
    Ingestor(const Ingestor&) = delete;
    Ingestor& operator=(const Ingestor&) = delete;
    Ingestor(Ingestor&&) noexcept = default;
    Ingestor& operator=(Ingestor&&) noexcept = default;
    ~Ingestor();  // an open transaction is rolled back

    // One insert into `records` inside the open transaction.
    utility::error Ingest(const input::Record& r);
    // Commits the transaction and closes the database.
    utility::error Commit();
    // Rolls the transaction back and closes the database.
    void Rollback();

    const std::string& path() const noexcept { return path_; }
    std::int64_t last_id() const noexcept { return last_id_; }

private:
    friend utility::error OpenIngestor(const std::string& path, Ingestor& out);
    sqlite::connection db_;
    sqlite::statement insert_;
    int index_[22] = {};
    std::string path_;
    std::string stamp_;
    std::int64_t last_id_ = 0;
    bool in_transaction_ = false;
};

// Creates the file with an empty `records` table; an existing file is never touched.
utility::error CreateIngestor(const std::string& path);
// Opens an existing day database and begins its transaction.
utility::error OpenIngestor(const std::string& path, Ingestor& out);

}  // namespace ingestor
