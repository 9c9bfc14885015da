#pragma once
// The index.json of a downloaded database folder (category database, hash blocklists): the module and
// format it claims and one element per file, whose keys differ by database.
#include <string>
#include <vector>

namespace utility {

template <class File>
struct IndexRecord {
    std::string Module, Format, Created;
    std::vector<File> Files;
    template <class V> void visit(V& v) {
        v("module", Module);
        v("format", Format);
        v("created", Created);
        v("files", Files);
    }
};

}  // namespace utility
