#pragma once
// One update run: the version notice, then every data module in a fixed order, their results folded
// into what the caller must do (restart over reload over nothing).
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "services/updates/config/config.hpp"
#include "services/updates/runners/module.hpp"

namespace update {

struct Member {
    std::unique_ptr<runners::Module> runner;
    std::string warning;  // "warning: ... '{}' ...", filled with the error's text
};

struct Folded {
    int code = runners::up_to_date;  // 5, 0 or 10; 1 when modules failed and none other got through
    int failed = 0;
};

// Restart (5) wins over reload (0) over nothing new (10); failed outcomes are left out. When some
// failed and no other enabled module got past its gates, the run failed (1).
Folded Fold(const std::vector<runners::Outcome>& outcomes);

class Updater {
public:
    // `members` in the order they run. With a lock file, runs take turns: one that finds the file
    // locked by another run waits for it to end before it touches anything.
    Updater(const config::Data& data, std::function<void()> notice, std::vector<Member> members,
            std::string lock_file = {});

    // Runs everything once; 0, 5, 10, or 1 (see Fold; also when the lock cannot be taken). Never stops
    // at a failed module.
    int Run();
    int failed() const { return failed_; }

private:
    const config::Data& config_;
    std::function<void()> notice_;
    std::vector<Member> members_;
    std::string lock_file_;
    int failed_ = 0;
};

std::unique_ptr<Updater> NewUpdater(const config::Data& data);

}  // namespace update
