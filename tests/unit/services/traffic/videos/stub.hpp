#pragma once
// Starts yt_stub.py as a child process and reads back what it was asked.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "temp_tree.hpp"

extern char** environ;

namespace videos_test {

class stub {
public:
    // The stub listens on a port the kernel hands out.
    stub(const services_test::temp_tree& tree, const std::string& answers)
        : out_(tree.path("stub" + std::to_string(++count()) + ".out")), log_(out_ + ".requests") {
        const std::string answers_path = tree.write("answers" + std::to_string(count()) + ".json", answers);
        const std::string script = std::string(OSTRANY_SOURCE_DIR) + "/tests/unit/services/traffic/videos/yt_stub.py";
        std::vector<std::string> argv{"python3", script, "0", answers_path, log_};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        if (::posix_spawnp(&pid_, "python3", &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        // Python's start can take seconds on a loaded machine.
        for (int i = 0; i < 1200 && port_ == 0; ++i) {
            std::istringstream in(services_test::read_file(out_));
            std::string word;
            if (in >> word && word == "listening") in >> port_;
            else std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }
    ~stub() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    int port() const { return port_; }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // The request targets in the order they came.
    std::vector<std::string> requests() const {
        std::vector<std::string> out;
        std::istringstream in(services_test::read_file(log_));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    std::string output() const { return services_test::read_file(out_); }

private:
    static int& count() {
        static int n = 0;
        return n;
    }
    std::string out_, log_;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace videos_test
