#include "services/updates/runners/product.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "include.core/utility/log/log.hpp"
#include "platform/files/files.hpp"
#include "services/updates/runners/download.hpp"
#include "services/updates/runners/indexed_db.hpp"
#include "services/utility/json_record.hpp"

namespace runners {

namespace {

struct CurrentVersion {
    std::string Id, Current;
    template <class V> void visit(V& v) {
        v("id", Id);
        v("current", Current);
    }
};

}  // namespace

void ProductChecker::Check() const {
    utility::logf("checking if a new version of the product is available (current version is '{}')...",
                  data_.Build.Version);
    std::string remote;
    if (auto e = getRemoteVersion(remote)) {
        utility::logf("cannot check the version of the product, error: {}", e.text());
        return;
    }
    if (remote == data_.Build.Version) {
        utility::log_line("your product version is up-to-date.");
        return;
    }
    utility::log_line("WARNING:");
    utility::logf("WARNING: another version {} is now available, consider upgrading at {}.", remote, product_site);
    utility::log_line("WARNING:");
}

utility::error ProductChecker::getRemoteVersion(std::string& out) const {
    out.clear();
    const std::string file = data_.DataDir + "/var/log/product.version";
    if (utility::file_exists(file)) {
        utility::logf("removing status file '{}'...", file);
        if (::unlink(file.c_str()) != 0) return utility::os_error("remove", file, errno);
    }
    const char* base = std::getenv("MERVOSS_TESMARQ_UPDATER_VERSIONURL");
    const std::string site = base && *base ? trim_blanks(base) : std::string(product_site);
    const std::string source = site + "/" + data_.Product + "/version/" + data_.Build.Distrib + "/version.json";
    if (auto e = Client().Download(source, file)) return e;
    utility::logf("reading version info from {}...", file);
    CurrentVersion v;
    if (auto e = utility::Deserialize(file, v)) return e;
    utility::logf("\tlatest Distrib: '{}'", v.Id);
    utility::logf("\tlatest Version: '{}'", v.Current);
    out = v.Current;
    return {};
}

}  // namespace runners
