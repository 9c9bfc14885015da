#include "services/cats/csvfile/csvfile.hpp"

#include <cerrno>
#include <fstream>
#include <vector>

#include "services/cats/utils/utils.hpp"
#include "services/utility/csv.hpp"

namespace csvfile {

std::uint64_t Searcher::Find(std::string_view domain) const {
    const auto it = Entries.find(domain);
    return it == Entries.end() ? 0 : it->second;
}

utility::error NewSearcher(const std::string& path, const std::string& id, Searcher& out) {
    if (id.empty()) return utility::error("ID of definition file '" + path + "' is empty");
    Searcher s;
    s.ID = id;
    s.Entries.reserve(static_cast<std::size_t>(utils::EstimateLines(path)));

    std::ifstream in(path, std::ios::binary);
    if (!in) return utility::os_error("open", path, errno);
    utility::csv_reader reader(in);
    std::vector<std::string> fields;
    bool heading = true;
    while (reader.next(fields)) {
        if (fields.size() != 2)
            return utility::error("csv record in file " + path + " does not contain two items " +
                                  utility::fields_text(fields));
        if (heading) {
            heading = false;
            continue;
        }
        std::uint64_t mask = 0;
        if (auto e = utility::parse_uint64(fields[1], mask))
            return utility::error("cannot parse categories " + fields[1] + " of the domain " + fields[0] +
                                  " record in file " + path + " as int64, error: " + e.text());
        const auto name = utils::TrimSpace(utils::UncommentLine(fields[0]));
        if (name.empty()) continue;
        s.Entries.insert_or_assign(std::string(name), mask);
    }
    if (reader.error()) return utility::error("failed to read record in file " + path + ": " + reader.error().text());
    if (in.bad()) return utility::error("failed to read record in file " + path + ": " + utility::errno_text(EIO));
    out = std::move(s);
    return {};
}

}  // namespace csvfile
