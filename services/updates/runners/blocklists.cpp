#include "services/updates/runners/blocklists.hpp"

#include <cstdint>
#include <vector>

#include "include.core/utility/log/log.hpp"
#include "platform/files/files.hpp"
#include "services/updates/runners/download.hpp"
#include "services/utility/http.hpp"
#include "services/utility/json_record.hpp"

namespace runners {

namespace {

struct HashFile {
    std::string Name, Checksum;
    std::int64_t Created = 0;
    template <class V> void visit(V& v) {
        v("name", Name);
        v("checksum", Checksum);
        v("created", Created);
    }
};

using HashIndex = IndexRecord<HashFile>;

}  // namespace

utility::error HashListVerifier::Verify(const std::string& path) const {
    utility::logf("validating definition file {}...", path);
    if (auto e = run_checker({bin_dir_ + "/siftcheck", "--definitions-sha256=" + path,
                              "--urls-not-found=" + bin_dir_ + "/categories_yes.txt"})) {
        return e;
    }
    utility::logf("definition file {} is valid.", path);
    return {};
}

HashListRetriever::HashListRetriever(const config::Data& data, bool enable, const HashListKind& kind)
    : IndexedDbRetriever(data, enable,
                         DbWords{kind.module, kind.title, kind.title, kind.module, "dat",
                                 std::string(kind.title) + " db URL is empty", kind.url_variable},
                         data.DataDir + "/var/spool/" + kind.module),
      kind_(kind),
      verifier_(data.BinDir) {}

std::string HashListRetriever::settings_path() const {
    const std::string name = std::string(kind_.module) + ".json";
    return data_.Product == "halvane" ? data_.DataDir + "/etc/tessoly/" + name : data_.DataDir + "/etc/" + name;
}

utility::error HashListRetriever::read_index(const std::string& path, DbIndex& out) const {
    HashIndex index;
    if (auto e = utility::Deserialize(path, index)) return e;
    out.module = index.Module;
    out.format = index.Format;
    out.files.clear();
    for (const auto& f : index.Files) out.files.push_back(DbEntry{f.Name, f.Checksum, f.Name, {}});
    return {};
}

utility::error HashListRetriever::fetch(const std::string& location, const std::string& temp,
                                        const DbEntry& e) const {
    const std::string remote = remote_of(location, e.name);
    const std::string fresh = temp + "/" + e.name;
    if (auto err = Downloader().Download(remote, fresh)) return err;
    if (auto err = check_download_digest(fresh, e.digest, remote, fresh)) return err;
    if (auto err = verifier_.Verify(fresh)) return err;
    utility::logf("downloaded remote file from {} to {} with valid checksum.", utility::http::mask_url(remote), fresh);
    return {};
}

}  // namespace runners
