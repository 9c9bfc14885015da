#pragma once
// The installed category database (a folder with index.json and one CSV file per top-level label),
// loaded whole and checked for the re-categorizer: every file must carry the MD5 digest the index
// gives for it. Read only; one lookup answers for one exact name.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files/error.hpp"
#include "services/cats/csvfile/csvfile.hpp"
#include "services/utility/db_index.hpp"

namespace csvfolder {

struct CatFile {
    std::string Name;          // the top-level label; its rows lie in <Name>.csv
    std::string ChecksumRaw;   // MD5 of <Name>.csv, 32 upper-case hexadecimal digits
    std::string ChecksumPack;  // MD5 of its packed download form

    template <class V> void visit(V& v) {
        v("name", Name);
        v("raw", ChecksumRaw);
        v("pack", ChecksumPack);
    }
};

using CatIndex = utility::IndexRecord<CatFile>;

// What a lookup found: Categories 0 means nothing, and then ID is the searcher's own.
struct Verdict {
    std::string ID;      // "<searcher id>/<table id>" when found
    std::string Domain;
    std::uint64_t Categories = 0;
};

struct Searcher {
    std::string ID;
    std::map<std::string, csvfile::Searcher, std::less<>> Searchers;

    // The exact name in the table of its top-level label; parents are not tried.
    Verdict Search(std::string_view domain) const;
};

// Loads and checks the whole database; the first failure ends the load and `out` is left as it was.
utility::error NewSearcher(const std::string& folder, const std::string& id, Searcher& out);

}  // namespace csvfolder
