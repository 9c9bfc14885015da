#include "services/cats/csvfolder/csvfolder.hpp"

#include "platform/files/files.hpp"
#include "services/cats/utils/utils.hpp"
#include "services/utility/json_record.hpp"

namespace csvfolder {

Verdict Searcher::Search(std::string_view domain) const {
    Verdict v;
    v.ID = ID;
    v.Domain = std::string(domain);
    const auto label = utils::ParseTopLevelDomain(domain);
    if (label.empty()) return v;
    const auto it = Searchers.find(label);
    if (it == Searchers.end()) return v;
    const std::uint64_t mask = it->second.Find(domain);
    if (mask == 0) return v;
    v.ID = ID + "/" + it->second.ID;
    v.Categories = mask;
    return v;
}

utility::error NewSearcher(const std::string& folder, const std::string& id, Searcher& out) {
    if (id.empty()) return utility::error("ID of definition folder '" + folder + "' is empty");
    if (!utility::folder_exists(folder))
        return utility::error("definition folder '" + folder + "' does not exist or is not accessible");
    const std::string index_path = folder + "/index.json";
    if (!utility::file_exists(index_path)) return utility::error("cannot find index JSON at path '" + index_path + "'");
    CatIndex index;
    if (auto e = utility::Deserialize(index_path, index)) return e;
    if (index.Module != "cats")
        return utility::error("module field found in categories index is not 'cats' - it is '" + index.Module + "'");
    if (index.Format != "csv")
        return utility::error("format field found in categories index is not 'csv' - it is '" + index.Format + "'");

    Searcher s;
    s.ID = id;
    for (const auto& f : index.Files) {
        // The name becomes a file name: it must stay inside the folder.
        if (f.Name == "." || f.Name == ".." || f.Name.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
            return utility::error("index file of database folder at " + folder + " is invalid, bad file name '" +
                                  f.Name + "'");
        const std::string path = folder + "/" + f.Name + ".csv";
        if (!utility::file_exists(path)) return utility::error("cannot find csv file from index at path '" + path + "'");
        std::string digest;
        if (auto e = utility::md5_of_file(path, digest)) return e;
        if (digest != f.ChecksumRaw)
            return utility::error("expected checksum of file " + path + " is incorrect (" + digest +
                                  " != " + f.ChecksumRaw + ")");
        csvfile::Searcher table;
        if (auto e = csvfile::NewSearcher(path, f.Name, table)) return e;
        s.Searchers.insert_or_assign(f.Name, std::move(table));
    }
    out = std::move(s);
    return {};
}

}  // namespace csvfolder
