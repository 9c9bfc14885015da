#pragma once
// The day database: one SQLite file holding the table `records`, filled by one collection pass at a
// time inside one transaction.
#include <cstdint>
#include <string>

#include "platform/files/error.hpp"
#include "services/traffic/ingestor/sqlite.hpp"
#include "services/traffic/input/record.hpp"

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

    // One insert into `records` inside the open transaction; bytes of its texts that are not part of
    // valid UTF-8 are stored as U+FFFD, as the proxy writes them.
    utility::error Ingest(const input::Record& r);
    // How many bytes of the log at `log` (its path text) this day database holds already: its
    // record of the collected logs, kept in a table of its own beside `records`; 0 for a log it has
    // none of. Creates that table in the transaction when an older database lacks it.
    utility::error Collected(const std::string& log, std::int64_t& bytes);
    // Records, in the same transaction as the log's rows, that the log was read up to `bytes`.
    utility::error SetCollected(const std::string& log, std::int64_t bytes);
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
    // The texts of a record that were not all UTF-8, as bound: one room per column.
    std::string valid_[22];
    std::int64_t last_id_ = 0;
    bool in_transaction_ = false;
};

// Creates the file with an empty `records` table; an existing file is never touched.
utility::error CreateIngestor(const std::string& path);
// Creates a day database: the empty `records` table and the table of the collected logs, committed
// under "<path>.temp" and only then renamed to `path`, so a crash never leaves a file without its
// table at the name. With `replace` it takes the place of the file there (one without `records`).
utility::error CreateDayDatabase(const std::string& path, bool replace = false);
// Opens an existing database, a regular file reached without a link, and begins its transaction. A
// database without a `records` table (an empty file among them) gives ErrNoRecordsTable().
utility::error OpenIngestor(const std::string& path, Ingestor& out);
const utility::error& ErrNoRecordsTable();

namespace testing {
// Called at the named steps of creating and filling day databases ("created", "schema", "renamed",
// "committed", "collected"); lets a test stop the process at each of them.
extern void (*step)(const char* point);
}  // namespace testing

}  // namespace ingestor
