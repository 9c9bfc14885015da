#pragma once
// A folder of JSON category files, one per top-level label, loaded whole, changed in memory and
// written back by SaveSearcher. Domains are ASCII-lower-cased before they are looked up, added or
// removed. Labels are lower-case letters or an internationalized xn-- label, so every file Add
// creates is read back by the next load; "index" is reserved.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files/error.hpp"
#include "services/cats/refile/refile.hpp"

namespace refolder {

struct Searcher {
    std::string ID;
    std::string Folder;
    std::map<std::string, refile::Searcher, std::less<>> Searchers;  // label to its file's table

    // The record of exactly that name, in the file of its label.
    std::optional<refile::Domain> Find(std::string_view domain) const;
    // Inserts or replaces the record of its domain; a domain without a label this folder can hold
    // fails with "cannot get the last part from  <domain>".
    utility::error Add(refile::Domain record);
    // Drops the domain's record, if there is one.
    void Remove(std::string_view domain);
};

// True for the labels a folder holds files of: ^([a-z]+|xn--[a-z0-9-]+)$, at most 63 characters.
bool ValidLabel(std::string_view label);

// Opens an existing folder and loads every file of a valid label but "index".
utility::error LoadSearcher(const std::string& folder, const std::string& id, Searcher& out);

// Writes every file table of the store, each file replaced whole; the first failure is returned and
// the files written before it stay written.
utility::error SaveSearcher(const Searcher& s);

// The labels of the folder's plain files `<label>.json`, unique and ascending.
utility::error EnumerateFiles(const std::string& folder, std::vector<std::string>& out);

}  // namespace refolder
