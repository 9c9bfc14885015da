#include "services/traffic/input/lines.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/files/files.hpp"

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
    line_start_ = Position();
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
        base_ += static_cast<std::int64_t>(end_);
        pos_ = 0;
        end_ = static_cast<std::size_t>(n);
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return {};
}

utility::error ConstructTextLines(const std::string& path, std::int64_t offset, std::unique_ptr<Lines>& out) {
    int fd = -1;
    if (auto e = utility::open_regular_file(path, O_RDONLY, fd)) return e;
    std::int64_t start = 0;
    if (offset > 0) {
        struct stat st{};
        if (::fstat(fd, &st) != 0) {
            const int code = errno;
            ::close(fd);
            return utility::os_error("stat", path, code);
        }
        if (offset < st.st_size) {
            start = st.st_size - offset;
            if (::lseek(fd, start, SEEK_SET) < 0) {
                const int code = errno;
                ::close(fd);
                return utility::os_error("seek", path, code);
            }
        }
    }
    out = std::make_unique<TextLines>(fd, start);
    return {};
}

utility::error ConstructLines(const std::string& path, std::int64_t offset, std::unique_ptr<Lines>& out) {
    if (path.empty()) return utility::error("ConstructLines - path arg is empty");
    if (!utility::file_exists(path)) return utility::error("ConstructLines - file does not exist " + path);
    if (path.size() >= 3 && path.compare(path.size() - 3, 3, ".gz") == 0) return utility::error("E_NOTIMPL");
    return ConstructTextLines(path, offset, out);
}

}  // namespace input
