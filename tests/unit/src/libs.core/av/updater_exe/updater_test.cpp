#include "libs.core/av/updater_exe/updater.hpp"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include "tests/unit/support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

using files = std::map<std::string, std::string>;

struct temp_root {
    temp_root() {
        char tmpl[] = "/tmp/ostrany-kestrelu-XXXXXX";
        path = ostrany::test::made_temp_folder(tmpl);
    }
    ~temp_root() { fs::remove_all(path); }
    fs::path path;
};

void write(const fs::path& folder, const files& content) {
    fs::create_directories(folder);
    for (const auto& [name, text] : content) std::ofstream(folder / name, std::ios::binary) << text;
}

files read(const fs::path& folder) {
    files out;
    for (const auto& e : fs::directory_iterator(folder)) {
        std::ifstream in(e.path(), std::ios::binary);
        out[e.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return out;
}

const files old_set{{"daily.cld", "old daily"}, {"main.cvd", "old main"}};
const files new_set{{"daily.cld", "new daily, longer"}, {"main.cvd", "old main"}, {"bytecode.cvd", "bc"}};

// Stands in for libfreshclam: its "update" is a new set written to a work folder, which it then puts
// in place the way the real updater does.
class fake_updater final : public av::updater {
public:
    fake_updater(fs::path dbdir, fs::path work, std::function<void(int)> after_step)
        : dbdir_(std::move(dbdir)), work_(std::move(work)), after_step_(std::move(after_step)) {}
    av::update_result update() override {
        write(work_, new_set);
        av::replace_database_folder(work_.string(), dbdir_.string(), after_step_);
        return {true, ""};
    }

private:
    fs::path dbdir_, work_;
    std::function<void(int)> after_step_;
};

TEST(Replacement, AKillBetweenAnyStepsLeavesTheOldOrTheNewSet) {
    for (int killed_after = 1; killed_after <= 5; ++killed_after) {
        SCOPED_TRACE(killed_after);
        temp_root t;
        const auto dbdir = t.path / "clamav";
        write(dbdir, old_set);
        const pid_t pid = ::fork();
        if (pid == 0) {
            fake_updater u(dbdir, t.path / "out", [&](int step) {
                if (step == killed_after) ::raise(SIGKILL);
            });
            u.update();
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(read(dbdir), killed_after >= 4 ? new_set : old_set);

        // The next run clears what the killed one left beside the folder.
        fake_updater again(dbdir, t.path / "out", {});
        EXPECT_TRUE(again.update().updated);
        EXPECT_EQ(read(dbdir), new_set);
        EXPECT_FALSE(fs::exists(t.path / "clamav.new"));
    }
}

TEST(Replacement, ALinkedFolderStaysALink) {
    temp_root t;
    write(t.path / "real", old_set);
    fs::create_directory_symlink(t.path / "real", t.path / "clamav");
    write(t.path / "out", new_set);
    av::replace_database_folder((t.path / "out").string(), (t.path / "clamav").string());
    EXPECT_TRUE(fs::is_symlink(t.path / "clamav"));
    EXPECT_EQ(read(t.path / "real"), new_set);
    EXPECT_FALSE(fs::exists(t.path / "real.new"));
}

TEST(RunLock, ASecondRunIsRefusedBeforeTouchingAnything) {
    temp_root t;
    write(t.path / "db", old_set);
    write(t.path / "temp" / "kestrelu_output", {{"marker", "left"}});
    const av::run_lock held((t.path / "temp").string());
    av::updater1 second(av::updater_settings{(t.path / "db").string(), (t.path / "temp").string()});
    try {
        second.update();
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "kestrelu is already running: " + (t.path / "temp" / "kestrelu.lock").string() +
                                             " is held by another run");
    }
    EXPECT_EQ(read(t.path / "temp" / "kestrelu_output"), (files{{"marker", "left"}}));
}

}  // namespace
