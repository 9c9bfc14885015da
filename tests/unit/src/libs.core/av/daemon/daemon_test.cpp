#include "libs.core/av/daemon/daemon.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "libs.core/av/engine.hpp"
#include "tests/unit/support/error_of.hpp"

namespace fs = std::filesystem;
using ostrany::test::error_of;

namespace {

const std::string testdata = OSTRANY_TESTDATA_DIR "/clamav";

// The ClamAV test signatures come from the shared peer data beside the project.
#define SKIP_WITHOUT_TESTDATA() \
    if (!fs::exists(testdata)) GTEST_SKIP() << "shared test data not found: " << testdata

TEST(KestreldArguments, OnlyExactFlagsCount) {
    struct row {
        std::vector<std::string> args;
        bool console, debug;
    } rows[] = {
        {{"kestreld"}, false, false},
        {{"kestreld", "--console"}, true, false},
        {{"kestreld", "x", "--debug", "--console"}, true, true},
        {{"--console"}, true, false},  // the program path is looked at too
        {{"kestreld", "--Console", "-console", "---console", "--console ", "console"}, false, false},
        {{"kestreld", "--DEBUG", "-debug", "--debug=1"}, false, false},
    };
    for (const auto& r : rows) {
        std::vector<std::string> copy = r.args;
        std::vector<char*> argv;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        const auto got = av::daemon::parse_arguments(static_cast<int>(copy.size()), argv.data());
        EXPECT_EQ(got.console, r.console) << r.args.back();
        EXPECT_EQ(got.debug, r.debug) << r.args.back();
    }
}

// A temporary data root; the known folders point into it while the test runs.
class DataRoot : public ::testing::Test {
protected:
    void SetUp() override {
        std::string t = (fs::temp_directory_path() / "clamav-kestreld-XXXXXX").string();
        ASSERT_NE(::mkdtemp(t.data()), nullptr);
        root_ = t;
        ::setenv("ProgramFiles", (root_ / "pf").c_str(), 1);
        ::setenv("ProgramData", (root_ / "pd").c_str(), 1);
        data_ = root_ / "pd" / "Mervoss" / "Ostrany" / "4.9";
    }
    void TearDown() override {
        ::unsetenv("ProgramFiles");
        ::unsetenv("ProgramData");
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    void make(const char* rel) { fs::create_directories(data_ / rel); }

    fs::path root_;
    fs::path data_;
};

TEST_F(DataRoot, FoldersComeFromTheKnownFolders) {
    const auto f = av::daemon::make_folders("Mervoss", "Ostrany", "4.9");
    EXPECT_EQ(f.bin_dir, (root_ / "pf" / "Mervoss" / "Ostrany").string());
    EXPECT_EQ(f.data_dir, data_.string());
    ::setenv("ProgramData", "", 1);
    EXPECT_EQ(error_of([] { av::daemon::make_folders("Mervoss", "Ostrany", "4.9"); }),
              "get_known_folder - SHGetKnownFolderPath returned empty value");
}

TEST_F(DataRoot, ConfigChecksTempThenLogThenDatabaseFolder) {
    const av::daemon::folders f{"", data_.string()};
    auto config_error = [&] { return error_of([&] { av::daemon::config c(f); }); };
    EXPECT_EQ(config_error(), "config - unable to detect the path to temp_dir");
    make("var/temp");
    make("var/spool/clamav");
    EXPECT_EQ(config_error(), "config - unable to detect the path to logdir");
    // A file where the folder should be does not pass either.
    std::ofstream(data_ / "var" / "log") << "x";
    EXPECT_EQ(config_error(), "config - unable to detect the path to logdir");
    fs::remove(data_ / "var" / "log");
    make("var/log");
    fs::remove(data_ / "var" / "spool" / "clamav");
    EXPECT_EQ(config_error(), "config - unable to detect the path to dbdir");
    // A link to a folder is a folder.
    make("elsewhere");
    fs::create_directory_symlink(data_ / "elsewhere", data_ / "var" / "spool" / "clamav");
    const av::daemon::config c(f);
    EXPECT_EQ(c.dbdir, (data_ / "var" / "spool" / "clamav").string());
    EXPECT_EQ(c.temp_dir, (data_ / "var" / "temp").string());
    EXPECT_EQ(c.logdir, (data_ / "var" / "log").string());
}

TEST_F(DataRoot, AFailedReloadKeepsTheScannerInServiceAndTheEndClearsIt) {
    SKIP_WITHOUT_TESTDATA();
    make("var/temp");
    make("var/log");
    make("var/spool/clamav");
    const av::daemon::config cfg(av::daemon::make_folders("Mervoss", "Ostrany", "4.9"));
    fs::copy_file(testdata + "/db/eicar-test.hdb", fs::path(cfg.dbdir) / "eicar-test.hdb");
    std::ifstream in(testdata + "/eicar.txt", std::ios::binary);
    const std::string eicar{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};

    auto application = std::make_unique<av::daemon::app>(cfg);
    EXPECT_EQ(av::current_scanner(), nullptr);  // no scanner before the first load
    application->reload();
    const auto first = av::current_scanner();
    ASSERT_NE(first, nullptr);

    std::ofstream(fs::path(cfg.dbdir) / "broken.ndb") << "Broken:0:0:zz\n";
    EXPECT_NE(error_of([&] { application->reload(); }).find("error: 4, msg: Malformed database"), std::string::npos);
    EXPECT_EQ(av::current_scanner(), first);
    EXPECT_FALSE(first->scan_buffer(eicar.data(), eicar.size()).safe);

    fs::remove(fs::path(cfg.dbdir) / "broken.ndb");
    application->reload();
    EXPECT_NE(av::current_scanner(), first);

    application.reset();
    EXPECT_EQ(av::current_scanner(), nullptr);
}

}  // namespace
