#pragma once
// A database folder published with an index.json that lists its files with their MD5 digests (the
// category database, the two hash blocklists). Checked at most every 4 hours (at once when the
// installed folder does not match its index), rebuilt whole in "<target>.temp" reusing unchanged files,
// then swapped into place, the previous folder kept as "<target>.bak".
#include <string>
#include <vector>

#include "services/updates/config/config.hpp"
#include "services/updates/runners/module.hpp"
#include "services/utility/db_index.hpp"

namespace runners {

struct DbEntry {
    std::string name;    // as the index gives it
    std::string digest;  // MD5 of the installed file, either letter case
    std::string shown;   // the element as the failure line shows it
    std::string pack;    // MD5 of the packed download form, where there is one
};

struct DbIndex {
    std::string module;
    std::string format;
    std::vector<DbEntry> files;
};

// An index.json as published: its files' elements differ by database.
using utility::IndexRecord;

// The texts that tell one database from another in the log lines and errors.
struct DbWords {
    std::string module;       // title line: ">>> updating <module> module ..."
    std::string title;        // "categories", "IWF", "CTIRU"
    std::string definitions;  // "category", "IWF", "CTIRU"
    std::string module_word;  // the index's required `module`
    std::string format_word;  // the index's required `format`
    std::string empty_url;    // the module's error for an empty location
    std::string url_variable; // environment variable that replaces the location
};

class IndexedDbRetriever : public Module {
public:
    IndexedDbRetriever(const config::Data& data, bool enable, DbWords words, std::string target);

    // True when the folder's index reads and every listed file has its digest.
    bool validate(const std::string& folder) const;
    // The location: the settings file's `db_url`, replaced by the environment variable when set.
    std::string location() const;

protected:
    Outcome retrieve_enabled() override;

    // The settings file to read `db_url` from.
    virtual std::string settings_path() const = 0;
    virtual utility::error read_index(const std::string& path, DbIndex& out) const = 0;
    // The entry's file in the folder.
    virtual std::string file_of(const DbEntry& e) const = 0;
    // Downloads the entry into `<temp>/<file_of(e)>`, checked (digests, and what the kind asks).
    virtual utility::error fetch(const std::string& location, const std::string& temp, const DbEntry& e) const = 0;
    // Checks a file of the new folder, reused or downloaded.
    virtual utility::error check_file(const std::string&) const { return {}; }

    const config::Data& data_;
    DbWords words_;

private:
    utility::error retrieve_impl(const std::string& location, bool& downloaded, bool& checked) const;
    bool should_update() const;
    utility::error retrieve_update(const std::string& location, const std::string& temp, bool& downloaded) const;
    utility::error retrieve_file(const std::string& location, const std::string& temp, const DbEntry& e,
                                 bool& downloaded) const;

    std::string target_;
};

// "<location>/<name>", shown with its password and query values masked.
std::string remote_of(const std::string& location, const std::string& name);

// The MD5 of a downloaded file against the index's value (either case); the error names the remote
// URL, the file as `shown_path`, and both digests.
utility::error check_download_digest(const std::string& file, const std::string& expected, const std::string& remote,
                                     const std::string& shown_path);

// Swaps the finished folder into the target's place; the previous target becomes "<target>.bak".
utility::error swap_folder(const std::string& finished, const std::string& target);

// Trimmed of blanks at both ends.
std::string trim_blanks(std::string_view text);

}  // namespace runners
