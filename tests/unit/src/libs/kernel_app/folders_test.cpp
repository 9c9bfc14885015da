#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "libs/kernel_app/folders.hpp"
#include "tests/unit/support/unprivileged.hpp"

namespace fs = std::filesystem;
using kernel_app::detail::choose_folder;
using kernel_app::detail::folder_kind;

namespace {

class Folders : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("ostrany-folders-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override {
        fs::remove_all(root_);
        ::unsetenv("ProgramFiles");
        ::unsetenv("ProgramData");
    }
    std::string make(const std::string& rel, bool as_file = false) {
        auto p = root_ / rel;
        if (as_file) {
            fs::create_directories(p.parent_path());
            std::ofstream(p) << "x";
        } else {
            fs::create_directories(p);
        }
        return p.string();
    }
    std::string path(const std::string& rel) const { return (root_ / rel).string(); }
    fs::path root_;
};

enum class shape { missing, folder, file };

struct candidate_case {
    shape installed;
    shape developer;
    const char* expect;  // "installed", "developer" or "error"
};

TEST_F(Folders, CandidateCombinations) {
    const candidate_case cases[] = {
        {shape::folder, shape::folder, "installed"},  {shape::folder, shape::missing, "installed"},
        {shape::missing, shape::folder, "developer"}, {shape::file, shape::folder, "developer"},
        {shape::missing, shape::missing, "error"},    {shape::file, shape::missing, "error"},
        {shape::missing, shape::file, "error"},       {shape::file, shape::file, "error"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string tag = std::to_string(n++);
        auto make_shape = [&](shape s, const std::string& rel) {
            if (s == shape::folder) return make(rel);
            if (s == shape::file) return make(rel, true);
            return path(rel);
        };
        const auto installed = make_shape(c.installed, "i" + tag + "/var");
        const auto developer = make_shape(c.developer, "d" + tag + "/var");
        const std::string expect = c.expect;
        if (expect == "error") {
            try {
                choose_folder(folder_kind::var, installed, developer);
                FAIL() << "case " << tag;
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()), "construct_var - cannot determine var path, both " + developer +
                                                     " and " + installed + " do not exist")
                    << "case " << tag;
            }
        } else {
            EXPECT_EQ(choose_folder(folder_kind::var, installed, developer),
                      expect == "installed" ? installed : developer)
                << "case " << tag;
        }
    }
}

TEST_F(Folders, FailureTextNamesTheFolder) {
    for (auto [kind, word] : {std::pair{folder_kind::bin, "bin"}, {folder_kind::etc, "etc"}}) {
        try {
            choose_folder(kind, path("a"), path("b"));
            FAIL();
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), std::string("construct_") + word + " - cannot determine " + word +
                                                 " path, both " + path("b") + " and " + path("a") + " do not exist");
        }
    }
}

TEST_F(Folders, InstalledLayoutFollowsTheEnvironment) {
    ::setenv("ProgramFiles", path("pf").c_str(), 1);
    ::setenv("ProgramData", (path("pd") + "/").c_str(), 1);
    const auto bin = make("pf/Mervoss/Ostrany");
    const auto etc = make("pd/Mervoss/Ostrany/4.9/etc");
    const auto var = make("pd/Mervoss/Ostrany/4.9/var");
    const auto f = br::folders::construct();
    EXPECT_EQ(f.bin, bin);
    EXPECT_EQ(f.etc, etc);
    EXPECT_EQ(f.var, var);
}

TEST_F(Folders, EachFolderIsDecidedOnItsOwn) {
    ::setenv("ProgramFiles", path("pf").c_str(), 1);
    ::setenv("ProgramData", path("pd").c_str(), 1);
    make("pd/Mervoss/Ostrany/4.9/var");
#ifdef OSTRANY_DEVELOPER_TREE_BUILD
    const auto f = br::folders::construct();
    EXPECT_EQ(f.var, path("pd/Mervoss/Ostrany/4.9/var"));
    // bin and etc are missing in the installed layout: this build falls back to its source tree.
    EXPECT_EQ(f.etc, std::string(OSTRANY_SOURCE_DIR) + "/src.res/opt/ostrany/etc");
    EXPECT_EQ(f.bin, std::string(OSTRANY_SOURCE_DIR) + "/src.res/opt/ostrany/bin");
#else
    // Without the developer tree nothing else is looked at, and the text names the installed folder only.
    make("pf/Mervoss/Ostrany");
    try {
        br::folders::construct();
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "construct_etc - cannot determine etc path, " +
                                             path("pd/Mervoss/Ostrany/4.9/etc") + " does not exist");
    }
#endif
}

TEST_F(Folders, WithoutDeveloperTreeTheTextNamesTheInstalledFolderOnly) {
    try {
        choose_folder(folder_kind::var, path("i/var"), "");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "construct_var - cannot determine var path, " + path("i/var") + " does not exist");
    }
}

// The developer tree is the source tree the build came from, wherever the program starts.
TEST_F(Folders, WorkingFolderIsNeverTheDeveloperTree) {
    make("cwd/src.res/opt/ostrany/etc");
    const auto before = fs::current_path();
    fs::current_path(path("cwd"));
    const auto developer = kernel_app::detail::developer_candidate(folder_kind::etc);
    fs::current_path(before);
#ifdef OSTRANY_DEVELOPER_TREE_BUILD
    EXPECT_EQ(developer, std::string(OSTRANY_SOURCE_DIR) + "/src.res/opt/ostrany/etc");
#else
    EXPECT_EQ(developer, "");
#endif
}

// An installed folder that is there but cannot be looked at is a file-system error: falling back to
// another configuration would hide it.
TEST_F(Folders, UnreadableInstalledFolderIsAnErrorNotAFallBack) {
    const auto installed = make("locked/Mervoss/Ostrany/4.9/etc");
    const auto developer = make("developer/etc");
    ASSERT_EQ(::chmod(path("locked").c_str(), 0), 0);
    const std::string outcome = ostrany::test::unprivileged(root_, [&]() -> std::string {
        try {
            return "fell back to " + choose_folder(folder_kind::etc, installed, developer);
        } catch (const fs::filesystem_error& e) {
            return e.code() == std::errc::permission_denied ? "refused" : e.what();
        }
    });
    ::chmod(path("locked").c_str(), 0700);
    EXPECT_EQ(outcome, "refused");
}

TEST_F(Folders, EmptyKnownFolderIsRefused) {
    ::setenv("ProgramFiles", "", 1);
    try {
        br::folders::construct();
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "get_program_files - SHGetKnownFolderPath returned NULL");
    }
}

}  // namespace
