#include "services/utility/log.hpp"

#include <unistd.h>

#include <ctime>
#include <mutex>
#include <string>

namespace utility {

void log_line(std::string_view text) { log_line_to(STDERR_FILENO, text); }

void log_line_to(int fd, std::string_view text) {
    static std::mutex m;
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
    std::string line = stamp;
    line.append(text);
    if (line.empty() || line.back() != '\n') line += '\n';
    // One write per line, so lines of several threads never interleave.
    std::lock_guard lock(m);
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n <= 0) break;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace utility
