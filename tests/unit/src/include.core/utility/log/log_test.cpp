// The log set-up: the background programs' lines on the standard streams, and a program's daily file
// under its own name and layout.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "include.core/utility/log/log.hpp"

namespace {

namespace fs = std::filesystem;

// What `work` writes to descriptor `fd`.
template <class Work>
std::string written_to(int fd, Work&& work) {
    char name[] = "/tmp/ostrany-log-test-XXXXXX";
    const int file = ::mkstemp(name);
    ::unlink(name);
    const int saved = ::dup(fd);
    ::dup2(file, fd);
    work();
    ::dup2(saved, fd);
    ::close(saved);
    std::string text;
    char buf[4096];
    ::lseek(file, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(file, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(file);
    return text;
}

TEST(LogLines, OneStampedLineEachWithOneLineEnd) {
    const std::string err = written_to(2, [] {
        utility::log_line("first {} braces");
        utility::logf("second {}", 2);
        utility::log_line("third\n");
        utility::log_line("");
    });
    const std::string stamp = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";
    EXPECT_TRUE(std::regex_match(err, std::regex(stamp + "first \\{\\} braces\n" + stamp + "second 2\n" + stamp +
                                                 "third\n" + stamp + "\n")))
        << err;
    const std::string out = written_to(1, [] { utility::log_line_to(1, "on standard output"); });
    EXPECT_TRUE(std::regex_match(out, std::regex(stamp + "on standard output\n"))) << out;
}

TEST(ProcessLog, ADailyFileUnderTheProgramsNameAppendedTo) {
    const fs::path folder = fs::temp_directory_path() / ("ostrany-log-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char name[64];
    std::strftime(name, sizeof name, "probe_%Y-%m-%d.log", &local);
    std::ofstream(folder / name, std::ios::binary) << "earlier\n";
    {
        utility::log::process_log log({"probe", folder.string(), 2, "%l %v", 16, true});
        EXPECT_EQ(utility::log::daily_file_of("probe"), (folder / name).string());
        spdlog::debug("queued {}", 1);
    }
    std::ifstream in(folder / name, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "earlier\ndebug queued 1\n");
    EXPECT_EQ(utility::log::daily_file_of("probe"), "");
    fs::remove_all(folder);
}

}  // namespace
