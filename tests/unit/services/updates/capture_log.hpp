#pragma once
// The log lines a piece of code writes to standard error, without their time stamps.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace updates_test {

class capture_log {
public:
    capture_log() {
        std::fflush(stderr);
        char name[] = "/tmp/ostrany-log-XXXXXX";
        fd_ = ::mkstemp(name);
        ::unlink(name);
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(fd_, STDERR_FILENO);
    }
    ~capture_log() {
        restore();
        if (fd_ >= 0) ::close(fd_);
    }

    // Every line written so far, the "YYYY/MM/DD hh:mm:ss " prefix removed.
    std::vector<std::string> lines() {
        restore();
        std::string text;
        char buf[4096];
        ::lseek(fd_, 0, SEEK_SET);
        for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
        std::vector<std::string> out;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) out.push_back(line.size() >= 20 ? line.substr(20) : line);
        return out;
    }

private:
    void restore() {
        if (saved_ >= 0) {
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
            saved_ = -1;
        }
    }
    int fd_ = -1;
    int saved_ = -1;
};

}  // namespace updates_test
