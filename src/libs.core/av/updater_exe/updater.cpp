#include "libs.core/av/updater_exe/updater.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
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
#include "platform/files/space.hpp"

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

// The file helpers give their failures as values; here they end the run.
void check(utility::error e) {
    if (e) throw std::runtime_error(e.text());
}

// A copy of `from` into `folder` is not started when it would not leave that disk its free reserve.
void check_room_for_copy(const fs::path& from, const fs::path& folder) {
    std::uintmax_t bytes = 0;
    for (const auto& entry : fs::recursive_directory_iterator(from))
        if (entry.is_regular_file()) bytes += entry.file_size();
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw_errno("open", folder);
    auto e = utility::check_free_space(fd, bytes, "copying " + from.string() + " to " + folder.string());
    ::close(fd);
    check(std::move(e));
}

// Empties `folder` (made anew) and copies every entry of `from` into it under its own name.
void rebuild(const fs::path& folder, const fs::path* from, const fs::path* attributes_of = nullptr) {
    if (fs::exists(folder)) fs::remove_all(folder);
    if (attributes_of) fs::create_directory(folder, *attributes_of);
    else fs::create_directory(folder);
    if (from) {
        check_room_for_copy(*from, folder);
        for (const auto& entry : fs::directory_iterator(*from)) fs::copy(entry.path(), folder / entry.path().filename());
    }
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

// What the library's run came to.
struct library_outcome {
    bool initialized = false;
    fc_error_t rc = FC_SUCCESS;
    std::uint32_t updated = 0;
};

library_outcome run_library(const std::string& out_text, const std::string& tmp_text) {
    library_outcome o;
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
    if ((o.rc = fc_initialize(&config)) != FC_SUCCESS) return o;
    o.initialized = true;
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
    o.rc = fc_update_databases(databases, 3, servers, 1, 0, update_info, 1, nullptr, &o.updated);
    std::free(update_info);
    std::free(newest);
    return o;
}

struct fd_closer {
    int fd;
    ~fd_closer() {
        if (fd >= 0) ::close(fd);
    }
};

// The library writes its downloads itself, with no bound of its own on what it writes: it runs in a
// child process, which may grow no file past the room above the disk's free reserve that there was at
// the start, and which is stopped as soon as the work folders' disks fall below that reserve. An
// error when it was stopped so (or could not be run); else `outcome` holds the library's answer.
utility::error run_watched(const fs::path& out, const fs::path& tmp, library_outcome& outcome) {
    const fd_closer out_fd{::open(out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    const fd_closer tmp_fd{::open(tmp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (out_fd.fd < 0) throw_errno("open", out);
    if (tmp_fd.fd < 0) throw_errno("open", tmp);
    std::uint64_t room = 0, tmp_room = 0;
    check(utility::room_above_reserve(out_fd.fd, room, out.string()));
    check(utility::room_above_reserve(tmp_fd.fd, tmp_room, tmp.string()));
    // Not started when either disk is at its reserve already.
    if (room == 0) check(utility::check_free_space(out_fd.fd, 1, out.string()));
    if (tmp_room == 0) check(utility::check_free_space(tmp_fd.fd, 1, tmp.string()));
    room = std::min(room, tmp_room);
    int answer[2];
    if (::pipe2(answer, O_CLOEXEC) != 0) throw_errno("pipe", tmp);
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(answer[0]);
        ::close(answer[1]);
        throw_errno("fork", tmp);
    }
    if (child == 0) {
        ::close(answer[0]);
        // A write past the limit fails (EFBIG) rather than ending the process.
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        ::getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, static_cast<rlim_t>(room));
        ::setrlimit(RLIMIT_FSIZE, &limit);
        library_outcome o;
        try {
            o = run_library(out.string(), tmp.string());
        } catch (...) {
            std::fflush(stdout);
            ::_exit(1);
        }
        std::fflush(stdout);
        const bool sent = ::write(answer[1], &o, sizeof o) == static_cast<ssize_t>(sizeof o);
        ::_exit(sent ? 0 : 1);
    }
    ::close(answer[1]);
    const fd_closer from_child{answer[0]};
    utility::error low;
    int status = 0;
    while (true) {
        const pid_t ended = ::waitpid(child, &status, WNOHANG);
        if (ended == child) break;
        if (ended < 0 && errno != EINTR) break;
        for (const auto& [fd, folder] : {std::pair{out_fd.fd, &out}, std::pair{tmp_fd.fd, &tmp}})
            if (!low) low = utility::check_free_space(fd, 1, folder->string());
        if (low) {
            ::kill(child, SIGKILL);
            while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
            return low;
        }
        ::usleep(10000);
    }
    if (::read(from_child.fd, &outcome, sizeof outcome) != static_cast<ssize_t>(sizeof outcome))
        throw std::runtime_error("the update library's process ended without an answer");
    return {};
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
    library_outcome outcome;
    if (const auto stopped = run_watched(out, tmp, outcome)) {
        // What the library wrote goes, so the disk has its room back at once.
        rebuild(out, nullptr);
        rebuild(tmp, nullptr);
        result.error = "database update process stopped: " + stopped.text();
        return result;
    }
    if (!outcome.initialized) {
        result.error = library_error("libfreshclam init failed, error: ", outcome.rc);
        return result;
    }
    if (outcome.rc != FC_SUCCESS) {
        result.error = library_error("database update process failed, error: ", outcome.rc);
        return result;
    }
    const std::uint32_t updated = outcome.updated;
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
