#include "services/single/single.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "include.core/utility/log/log.hpp"
#include "include.core/utility/text/text.hpp"
#include "platform/files/files.hpp"

namespace single {

const utility::error& ErrAlreadyRunning() {
    static const utility::error e("another instance is already running", 0x51);
    return e;
}

option WithLockPath(std::string folder) { return option{std::move(folder)}; }

Single::Single(Single&& o) noexcept : name_(std::move(o.name_)), path_(std::move(o.path_)), file_(o.file_) {
    o.file_ = -1;
}

Single& Single::operator=(Single&& o) noexcept {
    if (this != &o) {
        if (file_ >= 0) (void)Unlock();
        name_ = std::move(o.name_);
        path_ = std::move(o.path_);
        file_ = o.file_;
        o.file_ = -1;
    }
    return *this;
}

Single::~Single() {
    // Every way out of a run releases the lock and removes the file; a failure here changes nothing
    // for the next run, which takes a left file over.
    if (file_ >= 0) (void)Unlock();
}

std::string Single::Lockfile() const { return (std::filesystem::path(path_) / (name_ + ".lock")).string(); }

utility::error Single::Lock() {
    const std::string file = Lockfile();
    // An advisory lock on the file itself: a file left by a killed run is simply taken over, and a
    // file held by a running instance refuses the lock.
    for (int attempt = 0; attempt < 16; ++attempt) {
        // Only a regular file is a lock: a link or a FIFO planted at the name is a lock that cannot be
        // taken (a FIFO would block the open for ever).
        int fd = -1;
        if (auto e = utility::open_regular_file(file, O_RDONLY | O_CREAT, fd, 0600)) return e;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int code = errno;
            ::close(fd);
            if (code == EWOULDBLOCK) return ErrAlreadyRunning();
            return utility::os_error("flock", file, code);
        }
        // The holder before us may have removed the file between our open and our lock: then the lock
        // is on a name nobody else sees, and we try again on the current file.
        struct stat held, named;
        if (::fstat(fd, &held) == 0 && ::lstat(file.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino) {
            file_ = fd;
            return {};
        }
        ::close(fd);
    }
    return ErrAlreadyRunning();
}

utility::error Single::Unlock() {
    if (file_ < 0) return utility::error("failed to close the lock file: " + utility::errno_text(EINVAL));
    // Remove the name while the lock is still held, so no other run can lock the old file after us
    // (one that opened it before takes the lock on a file without a name, and its re-check sends it to
    // the new one). Only our own file goes: a name that no longer leads to it is left alone.
    utility::error removal;
    struct stat held, named;
    const bool ours = ::fstat(file_, &held) == 0 && ::lstat(Lockfile().c_str(), &named) == 0 &&
                      held.st_dev == named.st_dev && held.st_ino == named.st_ino;
    if (ours && ::unlink(Lockfile().c_str()) != 0 && errno != ENOENT) {
        removal = utility::error("failed to remove the lock file: " +
                                 utility::os_error("remove", Lockfile(), errno).text());
    }
    const int fd = file_;
    file_ = -1;
    if (::close(fd) != 0) return utility::error("failed to close the lock file: " + utility::errno_text(errno));
    return removal;
}

utility::error New(const std::string& name, std::initializer_list<option> options, Single& out) {
    if (name.empty()) return utility::error("name cannot be empty");
    Single s;
    s.name_ = name;
    for (const auto& o : options) s.path_ = o.lock_path;
    if (s.path_.empty()) {
        std::error_code ec;
        auto tmp = std::filesystem::temp_directory_path(ec);
        s.path_ = ec ? "/tmp" : tmp.string();
    }
    out = std::move(s);
    return {};
}

utility::error prevent_parallel_run(const std::string& name, const std::string& folder, Single& out) {
    if (auto e = New(name, {WithLockPath(folder)}, out)) return e;
    if (auto e = out.Lock()) {
        utility::logf("Cannot lock the prevent parallel run file of {}, error {}; exiting this instance...",
                      out.Lockfile(), e.text());
        return e;
    }
    return {};
}

utility::error run_action(const std::string& action, const std::string& name, const std::string& folder,
                          const std::function<utility::error(bool& done)>& body) {
    const auto start = std::chrono::steady_clock::now();
    utility::logf("Running {} action...", action);
    Single lock;
    if (auto e = prevent_parallel_run(name, folder, lock)) {
        utility::logf("Another {} action is probably running, exiting...", action);
        return e;
    }
    bool done = true;
    auto e = body(done);
    if (!e && done) {
        std::string title = action;
        if (!title.empty()) title[0] = utility::text::ascii_upper(title[0]);
        utility::logf("{} action finished successfully, took {:.2f} seconds", title,
                      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return e;  // the lock is released on the way out
}

}  // namespace single
