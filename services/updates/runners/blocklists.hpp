#pragma once
// The two hash blocklists, var/spool/iwf and var/spool/ctiru: one code, told apart by a table of
// names. Every downloaded hash file is checked by siftcheck before the folder is swapped in.
#include <string>

#include "services/updates/runners/indexed_db.hpp"
#include "services/updates/runners/retriever.hpp"

namespace runners {

// Which of the twins.
struct HashListKind {
    const char* module;       // "iwf", "ctiru": module word, settings file and spool folder
    const char* title;        // "IWF", "CTIRU"
    const char* url_variable; // environment override of the location
};

inline constexpr HashListKind iwf_kind{"iwf", "IWF", "MERVOSS_TESMARQ_UPDATER_IWFURL"};
inline constexpr HashListKind ctiru_kind{"ctiru", "CTIRU", "MERVOSS_TESMARQ_UPDATER_CTIRUURL"};

// Runs <BinDir>/siftcheck on a hash file with the names no blocklist may match.
class HashListVerifier {
public:
    explicit HashListVerifier(std::string bin_dir) : bin_dir_(std::move(bin_dir)) {}
    utility::error Verify(const std::string& path) const;

private:
    std::string bin_dir_;
};

class HashListRetriever final : public IndexedDbRetriever {
public:
    HashListRetriever(const config::Data& data, bool enable, const HashListKind& kind);

protected:
    std::string settings_path() const override;
    utility::error read_index(const std::string& path, DbIndex& out) const override;
    std::string file_of(const DbEntry& e) const override { return e.name; }
    utility::error fetch(const std::string& location, const std::string& temp, const DbEntry& e) const override;

private:
    HashListKind kind_;
    HashListVerifier verifier_;
};

}  // namespace runners
