// The log set-up: the background programs' lines on the standard streams, and a program's daily file
// under its own name and layout.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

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

// The file cannot take more bytes (a full disk, here a file-size limit of the process): the system
// log hears of it once, and once more only after the file took lines again.
TEST(ProcessLog, AFileThatCannotBeWrittenIsReportedToTheSystemLogOncePerEpisode) {
    const fs::path folder = fs::temp_directory_path() / ("ostrany-log-full-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    const std::string socket_path = (folder / "syslog").string();
    const int syslog = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(syslog, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
    ASSERT_EQ(::bind(syslog, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::setenv("OSTRANY_SYSLOG_SOCKET", socket_path.c_str(), 1);
    const auto received = [&] {
        std::vector<std::string> entries;
        char buf[4096];
        for (ssize_t n; (n = ::recv(syslog, buf, sizeof buf, MSG_DONTWAIT)) > 0;)
            entries.emplace_back(buf, static_cast<std::size_t>(n));
        return entries;
    };
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    const auto limit_to = [&](rlim_t bytes) {
        rlimit l = saved;
        l.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &l);
    };
    const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    std::vector<std::string> first, second, third;
    {
        const auto logger = utility::log::make_logger({"fullprobe", folder.string(), 2, "%v"});
        limit_to(0);
        for (int i = 0; i < 3; ++i) {
            logger->info("lost line {}", i);
            logger->flush();
        }
        first = received();
        limit_to(saved.rlim_cur);
        logger->info("written again");
        logger->flush();
        second = received();
        limit_to(0);
        logger->info("lost once more");
        logger->flush();
        third = received();
        limit_to(saved.rlim_cur);
    }
    ::signal(SIGXFSZ, old_handler);
    ::unsetenv("OSTRANY_SYSLOG_SOCKET");
    ::close(syslog);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_NE(first[0].find(" fullprobe[" + std::to_string(::getpid()) + "]: event 1 (category 0): cannot write the "
                            "log file " + folder.string() + "/fullprobe_"),
              std::string::npos)
        << first[0];
    EXPECT_EQ(second.size(), 0u);
    EXPECT_EQ(third.size(), 1u);
    fs::remove_all(folder);
}

}  // namespace
