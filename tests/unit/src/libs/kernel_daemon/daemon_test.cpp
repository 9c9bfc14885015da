#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/kernel_daemon/daemon.hpp"

namespace fs = std::filesystem;

namespace {

TEST(DebugFlag, LineMatching) {
    struct row {
        const char* line;
        int expect;  // 1 debug, 0 not debug, -1 no match
    };
    const row rows[] = {
        {R"({"log_level": 0})", 1},
        {R"(    "log_level":0,)", 1},
        {R"(  "log_level"   :   0   )", 1},
        {R"("log_level": 00)", 0},
        {R"("log_level": 2)", 0},
        {R"("log_level": 10)", 0},
        {R"("log_level":)", -1},
        {R"("log_level": "0")", -1},
        {R"(log_level: 0)", -1},
        {R"("log_level": 0, "log_level": 2)", 0},  // the last fitting occurrence decides
        {R"("log_level": 2, "log_level": x)", 0},
        {"\"log_level\": 0\r tail", -1},
        {"", -1},
    };
    for (const auto& r : rows) EXPECT_EQ(kernel_daemon::debug_flag_of_line(r.line), r.expect) << r.line;
}

TEST(DebugFlag, LongLineDoesNotCrash) {
    std::string line(200000, ' ');
    line += "\"log_level\": 0";
    EXPECT_EQ(kernel_daemon::debug_flag_of_line(line), 1);
}

TEST(ConsoleFlag, AnyCaseAnyPositionExactLength) {
    struct row {
        std::vector<std::string> args;
        bool expect;
    };
    const row rows[] = {
        {{"ostranyd", "--console"}, true},
        {{"ostranyd", "x", "--CoNsOlE"}, true},
        {{"--console"}, true},  // the program path counts too
        {{"ostranyd"}, false},
        {{"ostranyd", "-console"}, false},
        {{"ostranyd", "console"}, false},
        {{"ostranyd", "--console "}, false},
        {{"ostranyd", "--consol"}, false},
    };
    for (const auto& r : rows) {
        std::vector<char*> argv;
        for (const auto& a : r.args) argv.push_back(const_cast<char*>(a.c_str()));
        EXPECT_EQ(kernel_daemon::has_console_flag(static_cast<int>(argv.size()), argv.data()), r.expect)
            << r.args.back();
    }
}

TEST(Clearer, RemovesOnlyPrefixedSubFolders) {
    const fs::path temp = fs::temp_directory_path() / ("ostrany-clear-" + std::to_string(::getpid()));
    fs::remove_all(temp);
    const fs::path outside = temp.string() + "-outside";
    fs::remove_all(outside);
    fs::create_directories(temp / "ADBLOCK_1" / "deep");
    std::ofstream(temp / "ADBLOCK_1" / "deep" / "f") << "x";
    fs::create_directories(temp / "cats_x");
    fs::create_directories(temp / "custom_");
    fs::create_directories(temp / "Privacy_list");
    fs::create_directories(temp / "other");
    fs::create_directories(temp / "xadblock_1");
    std::ofstream(temp / "adblock_list.txt") << "x";
    // A link that looks like a working folder is removed as a link; its target is left alone.
    fs::create_directories(outside / "keep");
    fs::create_directory_symlink(outside, temp / "cats_link");

    kernel_daemon::clear_temp_folder(temp.string());

    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(temp)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"adblock_list.txt", "other", "xadblock_1"}));
    EXPECT_TRUE(fs::exists(outside / "keep"));
    fs::remove_all(temp);
    fs::remove_all(outside);
}

TEST(Clearer, MissingFolderIsQuiet) {
    EXPECT_NO_THROW(kernel_daemon::clear_temp_folder("/nonexistent/ostrany/temp"));
}

}  // namespace
