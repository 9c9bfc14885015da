#include "services/cats/refile/refile.hpp"

#include "include.core/utility/text/text.hpp"
#include "platform/files/files.hpp"
#include "services/cats/utils/utils.hpp"

namespace refile {

void Searcher::Put(Domain d) {
    const std::uint64_t mask = utils::StringsToCategory(d.Categories);
    Entries.insert_or_assign(d.Name, mask);
    std::string name = d.Name;
    Domains.insert_or_assign(std::move(name), std::move(d));
}

bool Searcher::Erase(std::string_view domain) {
    const auto it = Domains.find(domain);
    if (it == Domains.end()) return false;
    Domains.erase(it);
    if (const auto e = Entries.find(domain); e != Entries.end()) Entries.erase(e);
    return true;
}

std::vector<Domain> Searcher::Records() const {
    std::vector<Domain> out;
    out.reserve(Domains.size());
    for (const auto& [name, d] : Domains) out.push_back(d);
    return out;
}

Searcher AllocateSearcher(const std::string& file, const std::string& id) {
    Searcher s;
    s.ID = id;
    s.File = file;
    return s;
}

utility::error LoadSearcher(const std::string& file, const std::string& id, Searcher& out) {
    if (id.empty()) return utility::error("ID of definition file '" + file + "' is empty");
    Searcher s = AllocateSearcher(file, id);
    if (utility::file_exists(file)) {
        std::vector<Domain> records;
        if (auto e = LoadDomains(file, records)) return e;
        for (auto& d : records) {
            d.Name = utility::text::to_lower(d.Name);
            s.Put(std::move(d));
        }
    }
    out = std::move(s);
    return {};
}

utility::error LoadDomains(const std::string& file, std::vector<Domain>& out) {
    std::string text;
    if (auto e = utility::read_whole_file(file, text)) return e;
    std::vector<Domain> records;
    if (auto e = utility::from_json(text, records)) return utility::error("cannot load " + file + ": " + e.text());
    out = std::move(records);
    return {};
}

utility::error SaveDomains(const std::string& file, const std::vector<Domain>& domains) {
    return utility::write_file_atomic(file, utility::to_json(domains));
}

}  // namespace refile
