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

namespace {

std::string_view without_line_end(const char* begin, const char* end) {
    while (end != begin && (end[-1] == '\n' || end[-1] == '\r')) --end;
    return {begin, static_cast<std::size_t>(end - begin)};
}

}  // namespace

utility::error TextLines::Next(std::string_view& line) {
    line_start_ = Position();
    std::size_t scanned = pos_;  // bytes before this hold no line feed
    while (true) {
        if (const void* nl = std::memchr(buf_.get() + scanned, '\n', end_ - scanned)) {
            const char* start = buf_.get() + pos_;
            const char* stop = static_cast<const char*>(nl);
            pos_ = static_cast<std::size_t>(stop - buf_.get()) + 1;
            line = without_line_end(start, stop);
            return {};
        }
        if (eof_) {
            line = without_line_end(buf_.get() + pos_, buf_.get() + end_);
            pos_ = end_;
            return ErrEOF();
        }
        // The line goes on past the buffer: its start moves to the front, and the buffer doubles
        // when the line alone fills it.
        if (pos_ > 0) {
            std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
            base_ += static_cast<std::int64_t>(pos_);
            end_ -= pos_;
            pos_ = 0;
        }
        if (end_ == size_) {
            auto bigger = std::make_unique_for_overwrite<char[]>(size_ * 2);
            std::memcpy(bigger.get(), buf_.get(), end_);
            buf_ = std::move(bigger);
            size_ *= 2;
        }
        scanned = end_;
        const ssize_t n = ::read(fd_, buf_.get() + end_, size_ - end_);
        if (n < 0) {
            if (errno == EINTR) continue;
            line = {};
            return utility::error("read: " + utility::errno_text(errno));
        }
        if (n == 0) eof_ = true;
        end_ += static_cast<std::size_t>(n);
    }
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
