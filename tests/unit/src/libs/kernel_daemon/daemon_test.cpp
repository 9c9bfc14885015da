#include <atomic>
#include <condition_variable>
#include <ctime>
#include <future>
#include <mutex>
#include <thread>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/async.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include "include.core/utility/log/log.hpp"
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

class LoggingFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("ostrany-logging-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string write(const std::string& text) {
        const auto p = dir_ / "logging.json";
        std::ofstream(p, std::ios::binary) << text;
        return p.string();
    }
    fs::path dir_;
};

TEST_F(LoggingFile, FirstMatchingLineDecides) {
    EXPECT_TRUE(kernel_daemon::debug_flag_of_file(write("{\r\n  \"log_level\": 0\r\n}\r\n")));
    EXPECT_FALSE(kernel_daemon::debug_flag_of_file(write("{\"log_level\": 2}\n{\"log_level\": 0}\n")));
    EXPECT_FALSE(kernel_daemon::debug_flag_of_file(write("{\"log_level\":\n 0}")));
    EXPECT_FALSE(kernel_daemon::debug_flag_of_file((dir_ / "absent.json").string()));
}

TEST_F(LoggingFile, LinesAreReadUpToTheirCap) {
    const std::string pad(kernel_daemon::max_logging_line - 16, ' ');
    EXPECT_TRUE(kernel_daemon::debug_flag_of_file(write(pad + "\"log_level\": 0\n")));  // ends within the cap
    const std::string far(kernel_daemon::max_logging_line, ' ');
    EXPECT_FALSE(kernel_daemon::debug_flag_of_file(write(far + "\"log_level\": 0\n")));  // past it
    // The line after a long one is read as usual.
    EXPECT_TRUE(kernel_daemon::debug_flag_of_file(write(far + far + "x\n\"log_level\": 0\n")));
}

TEST_F(LoggingFile, OnlyARegularFileIsRead) {
    const std::string fifo = (dir_ / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(kernel_daemon::debug_flag_of_file(fifo));  // and returns at once
    EXPECT_FALSE(kernel_daemon::debug_flag_of_file("/dev/zero"));
    EXPECT_FALSE(kernel_daemon::debug_flag_of_file(dir_.string()));
}

TEST(DaemonLog, ExistingDailyLogIsAppendedTo) {
    const fs::path root = fs::temp_directory_path() / ("ostrany-daemon-log-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "pf" / "Mervoss" / "Ostrany");
    fs::create_directories(root / "pd" / "Mervoss" / "Ostrany" / "4.9" / "etc");
    const fs::path log_dir = root / "pd" / "Mervoss" / "Ostrany" / "4.9" / "var" / "log";
    fs::create_directories(log_dir);
    ::setenv("ProgramFiles", (root / "pf").c_str(), 1);
    ::setenv("ProgramData", (root / "pd").c_str(), 1);

    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char name[64];
    std::strftime(name, sizeof name, "ostranyd_%Y-%m-%d.log", &local);
    const fs::path file = log_dir / name;
    std::ofstream(file, std::ios::binary) << "earlier run\n";

    const auto previous = spdlog::default_logger();
    {
        kernel_daemon::logger log(false);
        // Callers only queue their lines; the logger's end writes them.
        EXPECT_NE(std::dynamic_pointer_cast<spdlog::async_logger>(spdlog::default_logger()), nullptr);
        spdlog::info("this run");
    }
    spdlog::set_default_logger(previous);
    spdlog::drop("ostranyd");
    ::unsetenv("ProgramFiles");
    ::unsetenv("ProgramData");

    std::ifstream in(file, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fs::remove_all(root);
    EXPECT_EQ(text.rfind("earlier run\n", 0), 0u) << text;
    EXPECT_NE(text.find("[ostranyd] [info] this run"), std::string::npos) << text;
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

// A log file whose writes hang until it is let go, like a file on a disk that stopped answering.
class stalled_sink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    void let_go() {
        {
            std::lock_guard lock(gate_);
            open_ = true;
        }
        opened_.notify_all();
    }
    std::size_t written() const { return written_; }

protected:
    void sink_it_(const spdlog::details::log_msg&) override {
        std::unique_lock lock(gate_);
        opened_.wait(lock, [this] { return open_; });
        ++written_;
    }
    void flush_() override {}

private:
    std::mutex gate_;
    std::condition_variable opened_;
    bool open_ = false;
    std::atomic<std::size_t> written_{0};
};

TEST(DaemonLog, LoggingThreadsNeverWaitForAStalledFile) {
    auto sink = std::make_shared<stalled_sink>();
    auto pool = std::make_shared<spdlog::details::thread_pool>(64, 1);
    auto log = utility::log::queued_logger("stalled", sink, pool);
    constexpr int threads = 8;
    constexpr int lines = 2000;
    auto all_logged = std::async(std::launch::async, [&] {
        std::vector<std::thread> loggers;
        for (int t = 0; t < threads; ++t)
            loggers.emplace_back([&, t] {
                for (int i = 0; i < lines; ++i) log->warn("client {} line {}", t, i);
            });
        for (auto& l : loggers) l.join();
    });
    const bool finished = all_logged.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    sink->let_go();  // lets a blocked logger finish too, so the test ends either way
    all_logged.wait();
    EXPECT_TRUE(finished) << "a logging thread waited for the stalled file";
    // The queue kept its bound: the oldest waiting lines made room for new ones.
    EXPECT_GT(pool->overrun_counter(), 0u);
    log.reset();
    pool.reset();  // the writer thread writes what is queued, then ends
    EXPECT_LE(sink->written(), 64u + 1);
    EXPECT_GE(sink->written(), 1u);
}

}  // namespace
