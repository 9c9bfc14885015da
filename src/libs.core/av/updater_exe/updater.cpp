#include "libs.core/av/updater_exe/updater.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

// The library's header declares its functions without C linkage.
extern "C" {
#include <libfreshclam.h>
}
#include <spdlog/spdlog.h>

#include "include.core/utility/cli/flags.hpp"
#include "include.core/utility/log/log.hpp"
#include "libs.core/av/daemon/daemon.hpp"
#include "platform/files/exchange.hpp"
#include "platform/files/files.hpp"

namespace fs = std::filesystem;

namespace av {

namespace {

// freshclam's own defaults.
constexpr const char* official_mirror = "https://database.clamav.net";
constexpr const char* official_update_info = "current.cvd.clamav.net";

std::string env_or(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value ? value : fallback;
}

[[noreturn]] void throw_errno(const char* what, const fs::path& path) {
    throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

// Empties `folder` (made anew) and copies every entry of `from` into it under its own name.
void rebuild(const fs::path& folder, const fs::path* from, const fs::path* attributes_of = nullptr) {
    if (fs::exists(folder)) fs::remove_all(folder);
    if (attributes_of) fs::create_directory(folder, *attributes_of);
    else fs::create_directory(folder);
    if (from)
        for (const auto& entry : fs::directory_iterator(*from)) fs::copy(entry.path(), folder / entry.path().filename());
}

// The file helpers give their failures as values; here they end the run.
void check(utility::error e) {
    if (e) throw std::runtime_error(e.text());
}

// Every file of the staged set on the disk, and the folder's own entries, before it is exchanged.
void flush_set(const fs::path& staged) {
    for (const auto& entry : fs::recursive_directory_iterator(staged))
        if (entry.is_regular_file()) check(utility::flush_file(entry.path().string()));
    check(utility::flush_folder(staged.string()));
}

// fc_initialize is paired with fc_cleanup however the run ends.
struct library_session {
    ~library_session() { fc_cleanup(); }
};

std::string library_error(const char* what, fc_error_t code) {
    return std::string(what) + std::to_string(static_cast<int>(code)) + ", msg: " + fc_strerror(code);
}

}  // namespace

std::string mirror_url() { return env_or("MERVOSS_TESMARQ_KESTRELU_MIRROR", official_mirror); }
std::string update_info_record() { return env_or("MERVOSS_TESMARQ_KESTRELU_DNSNAME", official_update_info); }

run_lock::run_lock(const std::string& temp_dir) {
    const fs::path path = fs::path(temp_dir) / "kestrelu.lock";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) throw_errno("kestrelu lock", path);
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        const int e = errno;
        ::close(fd_);
        fd_ = -1;
        if (e == EWOULDBLOCK)
            throw std::runtime_error("kestrelu is already running: " + path.string() + " is held by another run");
        errno = e;
        throw_errno("kestrelu lock", path);
    }
}

run_lock::~run_lock() {
    if (fd_ >= 0) ::close(fd_);
}

void replace_database_folder(const std::string& fresh, const std::string& database_folder,
                             const std::function<void(int)>& after_step) {
    const auto step = [&](int n) {
        if (after_step) after_step(n);
    };
    // A link to the folder stays a link: the folder it leads to is the one exchanged.
    fs::path target = database_folder;
    if (fs::is_symlink(target)) target = fs::canonical(target);
    const fs::path staged = target.string() + ".new";
    const fs::path from = fresh;

    if (fs::exists(fs::symlink_status(staged))) fs::remove_all(staged);
    step(1);
    rebuild(staged, &from, &target);
    step(2);
    flush_set(staged);
    step(3);
    // The old set then lies under the staged name.
    check(utility::exchange_folder(staged.string(), target.string()));
    step(4);
    fs::remove_all(staged);
    step(5);
}

updater1::updater1(const updater_settings& settings) {
    spdlog::info("updater is being constructed...");
    spdlog::info("   database  folder: {}", settings.database_folder);
    spdlog::info("   temporary folder: {}", settings.temporary_folder);
    std::lock_guard lock(mutex_);
    database_folder_ = settings.database_folder;
    temporary_folder_ = settings.temporary_folder;
}

updater1::~updater1() { spdlog::info("updater is destroyed"); }

update_result updater1::update() {
    std::lock_guard lock(mutex_);
    const run_lock one_run(temporary_folder_);
    update_result result;

    const fs::path database = database_folder_;
    const fs::path out = fs::path(temporary_folder_) / "kestrelu_output";
    rebuild(out, &database);
    const fs::path tmp = fs::path(temporary_folder_) / "kestrelu_temp";
    rebuild(tmp, nullptr);
    spdlog::info("using intermediate database folder at {}", out.string());
    spdlog::info("using temp folder at {}", tmp.string());

    const std::string out_text = out.string();
    const std::string tmp_text = tmp.string();
    fc_config config{};
    config.msgFlags = FC_CONFIG_MSG_DEBUG | FC_CONFIG_MSG_VERBOSE | FC_CONFIG_MSG_STDOUT;
    config.logFlags = FC_CONFIG_LOG_VERBOSE | FC_CONFIG_LOG_TIME;
    config.maxLogSize = 0;
    config.maxAttempts = 3;
    config.connectTimeout = 15;
    config.requestTimeout = 30;
    config.bCompressLocalDatabase = 0;
    config.databaseDirectory = out_text.c_str();
    config.tempDirectory = tmp_text.c_str();
    if (const fc_error_t rc = fc_initialize(&config); rc != FC_SUCCESS) {
        result.error = library_error("libfreshclam init failed, error: ", rc);
        return result;
    }
    const library_session session;
    spdlog::info("fc_initialize completed successfully");

    // Without the record the library asks the mirror itself; its result is not looked at either way.
    char* update_info = nullptr;
    char* newest = nullptr;
    if (const std::string record = update_info_record(); !record.empty())
        (void)fc_dns_query_update_info(record.c_str(), &update_info, &newest);

    std::string names[] = {"daily", "main", "bytecode"};
    char* databases[] = {names[0].data(), names[1].data(), names[2].data()};
    std::string mirror = mirror_url();
    char* servers[] = {mirror.data()};
    std::uint32_t updated = 0;
    const fc_error_t rc = fc_update_databases(databases, 3, servers, 1, 0, update_info, 1, nullptr, &updated);
    std::free(update_info);
    std::free(newest);
    if (rc != FC_SUCCESS) {
        result.error = library_error("database update process failed, error: ", rc);
        return result;
    }
    replace_database_folder(out_text, database_folder_);
    result.updated = updated != 0;
    return result;
}

}  // namespace av

namespace av::updater_exe {

update_result run() {
    const daemon::config cfg(daemon::make_folders(daemon::maker, daemon::edition, daemon::version));
    updater1 u(updater_settings{cfg.dbdir, cfg.temp_dir});
    return u.update();
}

namespace {

const char* const usage_text =
    "Usage: kestrelu\n"
    "Refreshes the ClamAV signature databases of the installation; exit code 50 when new ones arrived, 0\n"
    "when there was nothing new, 1 on failure.\n"
    "  -h, --help\tthis text\n"
    "  --version\tthe version\n"
    "Other arguments are left alone.\n";

}  // namespace

int main_entry(int argc, char** argv) {
    // Help and the version start no download and touch no folder.
    if (auto code = utility::cli::answer(utility::cli::find_request(argc, argv), "kestrelu", usage_text, daemon::version))
        return *code;
    // Its lines on standard output, as spdlog's own default logger laid them out.
    utility::log::set_up({"", "", 1, ""});
    try {
        const update_result r = run();
        if (r.updated) return 50;
        if (!r.error.empty()) throw std::runtime_error(r.error);
        return 0;
    } catch (const std::exception& e) {
        const std::string message = daemon::fatal_message(e);
        std::fflush(stdout);
        std::fputs(message.c_str(), stderr);
        std::fflush(stderr);
        return 1;
    }
}

}  // namespace av::updater_exe
