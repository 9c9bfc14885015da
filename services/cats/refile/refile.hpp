#pragma once
// One JSON category file `<label>.json`: an array of verdict records, the file form the proxy reads
// from its categories_ai and categories_manual folders. A record's mask is the OR of the bits of its
// category names that the category table knows; other names add nothing but stay in the record.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files/error.hpp"
#include "services/utility/json_record.hpp"

namespace refile {

struct Domain {
    std::string Name;
    std::vector<std::string> Categories;
    float Confidence = 0;  // 0 to 1
    std::string Comment;
    utility::time_point Date;  // written RFC 3339 with the zone it was taken in

    template <class V> void visit(V& v) {
        v("domain", Name);
        v("categories", Categories);
        v("confidence", Confidence);
        v("comment", Comment);
        v("date", Date);
    }
};

struct Searcher {
    std::string ID;    // the label
    std::string File;  // path of <label>.json
    std::map<std::string, std::uint64_t, std::less<>> Entries;  // domain to mask
    std::map<std::string, Domain, std::less<>> Domains;         // domain to its record

    // Stores the record under its name, replacing an earlier record of that name.
    void Put(Domain d);
    // Drops the record of that name; false when there was none.
    bool Erase(std::string_view domain);
    // Every record, ordered by name.
    std::vector<Domain> Records() const;
};

// An empty table for the file (nothing is read).
Searcher AllocateSearcher(const std::string& file, const std::string& id);

// The table of the file; a file that does not exist gives an empty table. Names are ASCII-lower-cased,
// and a later record of one name replaces an earlier one.
utility::error LoadSearcher(const std::string& file, const std::string& id, Searcher& out);

// Reads the records in file order; a read or decode error names the file.
utility::error LoadDomains(const std::string& file, std::vector<Domain>& out);

// Replaces the file with the records, four blanks of indentation, "[]" for none. The file is written
// beside under a temporary name and renamed over it, so it is never seen half written.
utility::error SaveDomains(const std::string& file, const std::vector<Domain>& domains);

}  // namespace refile
