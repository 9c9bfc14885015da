#pragma once
// kestrelu: refreshes the signature databases of kestreld's database folder with libfreshclam. The
// update runs on a copy; the folder is exchanged for the updated copy only once the library reports
// success. Exit 50: new databases, 0: nothing new, 1: failure (the message on standard error).
#include <functional>
#include <mutex>
#include <string>

namespace av {

struct updater_settings {
    std::string database_folder;
    std::string temporary_folder;
};

struct update_result {
    bool updated = false;
    std::string error;  // empty on success
};

class updater {
public:
    virtual ~updater() = default;
    virtual update_result update() = 0;
};

class updater1 final : public updater {
public:
    explicit updater1(const updater_settings& settings);
    ~updater1() override;
    updater1(const updater1&) = delete;
    updater1& operator=(const updater1&) = delete;

    // One whole run under the lock file <temporary_folder>/kestrelu.lock; a run that finds the lock
    // taken throws. File-system failures throw; library failures are in `error`.
    update_result update() override;

private:
    std::mutex mutex_;
    std::string database_folder_;
    std::string temporary_folder_;
};

// The official mirror and update-information record, unless the test overrides
// MERVOSS_TESMARQ_KESTRELU_MIRROR and MERVOSS_TESMARQ_KESTRELU_DNSNAME are set (an empty record name
// skips the query).
std::string mirror_url();
std::string update_info_record();

// Holds <temp_dir>/kestrelu.lock for one run; throws when another run holds it.
class run_lock {
public:
    explicit run_lock(const std::string& temp_dir);
    ~run_lock();
    run_lock(const run_lock&) = delete;
    run_lock& operator=(const run_lock&) = delete;

private:
    int fd_ = -1;
};

// Puts the files of `fresh` in place of database_folder so that the folder holds either the old or the
// new set at every moment: <database_folder>.new is filled and flushed, exchanged with the folder in
// one rename, and the old set then removed. `after_step` (for tests) is called after each numbered
// step: 1 leftover removed, 2 copied, 3 flushed, 4 exchanged, 5 old set removed.
void replace_database_folder(const std::string& fresh, const std::string& database_folder,
                             const std::function<void(int)>& after_step = {});

}  // namespace av

namespace av::updater_exe {

update_result run();
// The whole process; the arguments are ignored. Returns the exit code.
int main_entry(int argc, char** argv);

}  // namespace av::updater_exe
