#include "services/updates/update/update.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "services/updates/runners/blocklists.hpp"
#include "services/updates/runners/categories.hpp"
#include "services/updates/runners/definitions.hpp"
#include "services/updates/runners/geoip.hpp"
#include "services/updates/runners/product.hpp"

#include "include.core/utility/log/log.hpp"

namespace update {

Folded Fold(const std::vector<runners::Outcome>& outcomes) {
    Folded out;
    bool reload = false, restart = false, through = false;
    for (const auto& o : outcomes) {
        if (o.err || o.code == runners::failed) {
            ++out.failed;
            continue;
        }
        if (!o.gated) through = true;
        if (o.code == runners::need_restart) restart = true;
        if (o.code == runners::need_reload) reload = true;
    }
    out.code = restart ? runners::need_restart : reload ? runners::need_reload : runners::up_to_date;
    if (out.failed > 0 && !through) out.code = runners::failed;
    return out;
}

namespace {

// Held for a whole run: two runs at once would build and swap the same temporary folders. The file
// goes with the run that held it.
class run_lock {
public:
    ~run_lock() {
        // Removed while still locked: a run waiting on this file finds it gone and takes a new one.
        if (locked_) ::unlink(path_.c_str());
        if (fd_ >= 0) ::close(fd_);
    }

    utility::error take(const std::string& path) {
        path_ = path;
        bool waited = false;
        for (int attempt = 0; attempt < 64; ++attempt) {
            if (auto e = open_file()) return e;
            if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
                if (errno != EWOULDBLOCK) return utility::os_error("flock", path_, errno);
                // The other run's results are what this one would check next: it waits rather than
                // skip them.
                if (!waited) utility::logf("another updater run holds {}, waiting for it to finish ...", path_);
                waited = true;
                while (::flock(fd_, LOCK_EX) != 0) {
                    if (errno != EINTR) return utility::os_error("flock", path_, errno);
                }
            }
            // Locked; but the run before may have removed the file meanwhile.
            struct stat held, named;
            if (::fstat(fd_, &held) == 0 && ::lstat(path_.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
                held.st_ino == named.st_ino) {
                if (waited) utility::log_line("the other updater run has finished, continuing ...");
                locked_ = true;
                return {};
            }
            ::close(fd_);
            fd_ = -1;
        }
        return utility::error("lock " + path_ + ": it keeps being replaced");
    }

private:
    utility::error open_file() {
        const auto open = [&] { return ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644); };
        fd_ = open();
        if (fd_ < 0 && errno == ENOENT) {
            // A fresh installation may have no temporary folder yet.
            std::error_code ec;
            std::filesystem::create_directories(std::filesystem::path(path_).parent_path(), ec);
            fd_ = open();
        }
        if (fd_ < 0) return utility::os_error("open", path_, errno);
        struct stat st;
        if (::fstat(fd_, &st) != 0) return utility::os_error("stat", path_, errno);
        if (!S_ISREG(st.st_mode)) return utility::error("lock " + path_ + ": not a regular file");
        return {};
    }

    std::string path_;
    int fd_ = -1;
    bool locked_ = false;
};

}  // namespace

Updater::Updater(const config::Data& data, std::function<void()> notice, std::vector<Member> members,
                 std::string lock_file)
    : config_(data), notice_(std::move(notice)), members_(std::move(members)), lock_file_(std::move(lock_file)) {}

int Updater::Run() {
    run_lock lock;
    if (!lock_file_.empty()) {
        if (auto e = lock.take(lock_file_)) {
            utility::logf("cannot lock the updater run, error: {}", e.text());
            return runners::failed;
        }
    }
    if (notice_) notice_();
    std::vector<runners::Outcome> outcomes;
    outcomes.reserve(members_.size());
    for (auto& m : members_) {
        auto o = m.runner->Retrieve();
        if (o.err || o.code == runners::failed) {
            if (!o.err) o.err = utility::error("failed without a reason");
            utility::log_line("warning:");
            utility::log_line(fmt::format(fmt::runtime(m.warning), o.err.text()));
            utility::log_line("warning:");
        }
        outcomes.push_back(std::move(o));
    }
    const auto folded = Fold(outcomes);
    failed_ = folded.failed;
    if (failed_ > 0) utility::logf("{} module(s) failed, see the warnings above", failed_);
    return folded.code;
}

std::unique_ptr<Updater> NewUpdater(const config::Data& data) {
    const auto& r = data.params.runners;
    // Built in this order (the definition lists are read here, before anything runs); run in the order
    // of the list below.
    auto product = std::make_shared<runners::ProductChecker>(data);
    auto categories = std::make_unique<runners::CategoriesRetriever>(data, r.Categories.Enable);
    auto apps = runners::CreateAppsRetriever(data);
    auto custom = runners::CreateCustomRetriever(data);
    auto adblock = runners::CreateAdBlockRetriever(data);
    auto privacy = runners::CreatePrivacyRetriever(data);
    auto ccadb = runners::CreateCcaDbRetriever(data);
    auto geoip = runners::CreateGeoIpRetriever(data);
    auto iwf = std::make_unique<runners::HashListRetriever>(data, r.Iwf.Enable, runners::iwf_kind);
    auto ctiru = std::make_unique<runners::HashListRetriever>(data, r.Ctiru.Enable, runners::ctiru_kind);
    std::vector<Member> members;
    members.push_back({std::move(categories),
                       "warning: categories database update failed, error '{}', ignoring and continuing ..."});
    members.push_back({std::move(apps), "warning: apps update failed, error '{}', ignoring..."});
    members.push_back({std::move(custom), "warning: custom categories update failed, error '{}', ignoring..."});
    members.push_back({std::move(privacy), "warning: privacy update failed, error '{}', ignoring..."});
    members.push_back({std::move(adblock), "warning: adblock update failed, error '{}', ignoring..."});
    members.push_back({std::move(ccadb), "warning: ccadb update failed, error '{}', ignoring..."});
    members.push_back({std::move(geoip), "warning: geoip update failed, error '{}', ignoring and continuing ..."});
    members.push_back({std::move(iwf), "warning: IWF update failed, error '{}', ignoring and continuing ..."});
    members.push_back({std::move(ctiru), "warning: CTIRU update failed, error '{}', ignoring and continuing ..."});
    return std::make_unique<Updater>(data, [product] { product->Check(); }, std::move(members),
                                     data.TempDir.empty() ? std::string() : data.TempDir + "/updater.lock");
}

}  // namespace update
