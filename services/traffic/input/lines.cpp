#include "services/traffic/input/lines.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "services/utility/files.hpp"

namespace input {

const utility::error& ErrEOF() {
    static const utility::error e("EOF", 0xE0F);
    return e;
}

TextLines::~TextLines() {
    if (fd_ >= 0) ::close(fd_);
}

utility::error TextLines::Next(std::string& line) {
    line.clear();
    while (true) {
        if (pos_ < end_) {
            const char* start = buf_ + pos_;
            const void* nl = std::memchr(start, '\n', end_ - pos_);
            if (nl) {
                const std::size_t n = static_cast<const char*>(nl) - start + 1;
                line.append(start, n);
                pos_ += n;
                break;
            }
            line.append(start, end_ - pos_);
            pos_ = end_;
        }
        if (eof_) {
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
            return ErrEOF();
        }
        const ssize_t n = ::read(fd_, buf_, sizeof buf_);
        if (n < 0) {
            if (errno == EINTR) continue;
            return utility::error("read: " + utility::errno_text(errno));
        }
        if (n == 0) {
            eof_ = true;
            continue;
        }
        pos_ = 0;
        end_ = static_cast<std::size_t>(n);
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return {};
}

utility::error ConstructTextLines(const std::string& path, std::int64_t offset, std::unique_ptr<Lines>& out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return utility::os_error("open", path, errno);
    auto lines = std::make_unique<TextLines>(fd);
    if (offset > 0) {
        struct stat st{};
        if (::fstat(fd, &st) != 0) return utility::os_error("stat", path, errno);
        if (offset < st.st_size && ::lseek(fd, st.st_size - offset, SEEK_SET) < 0) {
            return utility::os_error("seek", path, errno);
        }
    }
    out = std::move(lines);
    return {};
}

utility::error ConstructLines(const std::string& path, std::int64_t offset, std::unique_ptr<Lines>& out) {
    if (path.empty()) return utility::error("ConstructLines - path arg is empty");
    if (!utility::FileExists(path)) return utility::error("ConstructLines - file does not exist " + path);
    if (path.size() >= 3 && path.compare(path.size() - 3, 3, ".gz") == 0) return utility::error("E_NOTIMPL");
    return ConstructTextLines(path, offset, out);
}

}  // namespace input
