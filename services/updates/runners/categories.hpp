#pragma once
// The category database in var/spool/categories: an index.json and one CSV file per top-level label,
// published beside zlib-packed copies (<name>.pack) of the CSV files.
#include <cstdint>
#include <string>

#include "services/updates/runners/indexed_db.hpp"

namespace runners {

class CategoriesRetriever final : public IndexedDbRetriever {
public:
    CategoriesRetriever(const config::Data& data, bool enable);

protected:
    std::string settings_path() const override;
    utility::error read_index(const std::string& path, DbIndex& out) const override;
    std::string file_of(const DbEntry& e) const override { return e.name + ".csv"; }
    utility::error fetch(const std::string& location, const std::string& temp, const DbEntry& e) const override;
    utility::error check_file(const std::string& path) const override;
};

// A header of two fields, then rows of a domain and a signed 64-bit decimal category mask.
utility::error verifyCsvFile(const std::string& path);

// Inflates one zlib stream into the CSV file (created or truncated), at most max_bytes of it: the
// bytes written are counted, and a stream that would inflate further fails. A failure removes the file.
inline constexpr std::uint64_t max_unpacked_pack = std::uint64_t(1) << 30;
utility::error unpackFile(const std::string& packed, const std::string& csv,
                          std::uint64_t max_bytes = max_unpacked_pack);

}  // namespace runners
