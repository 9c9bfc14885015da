#pragma once
// One run at a time of an action: the run holds `<path>/<name>.lock` for as long as it lasts.
#include <functional>
#include <string>

#include "platform/files/error.hpp"

namespace single {

// "another instance is already running"
const utility::error& ErrAlreadyRunning();

struct option {
    std::string lock_path;
};
// Sets the folder of the lock file; an empty folder means the system's temporary folder.
option WithLockPath(std::string folder);

class Single {
public:
    Single() = default;
    Single(const Single&) = delete;
    Single& operator=(const Single&) = delete;
    Single(Single&& other) noexcept;
    Single& operator=(Single&& other) noexcept;
    // Releases a held lock as Unlock does, so every way out of a run ends it.
    ~Single();

    std::string Lockfile() const;
    utility::error Lock();
    // Removes the lock file, when its name still leads to the locked file, and releases the lock.
    utility::error Unlock();

    const std::string& name() const noexcept { return name_; }
    const std::string& path() const noexcept { return path_; }

private:
    friend utility::error New(const std::string& name, std::initializer_list<option> options, Single& out);
    std::string name_;
    std::string path_;
    int file_ = -1;
};

// "name cannot be empty" for an empty name.
utility::error New(const std::string& name, std::initializer_list<option> options, Single& out);

// New with the folder, then Lock; a failed Lock is logged as the programs report it.
utility::error prevent_parallel_run(const std::string& name, const std::string& folder, Single& out);

// One action of a one-shot program ("history"): logs "Running history action...", holds the lock
// `name` in `folder` while `body` runs and releases it on every way out. A held lock is logged with
// "Another history action is probably running, exiting..."; after a body that succeeds and leaves
// `done` set, "History action finished successfully, took %.2f seconds" (the time counted from the
// start of the action).
utility::error run_action(const std::string& action, const std::string& name, const std::string& folder,
                          const std::function<utility::error(bool& done)>& body);

}  // namespace single
