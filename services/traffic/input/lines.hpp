#pragma once
// Line sources over access-log files.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/files/error.hpp"

namespace input {

// The end-of-file condition; a line read up to it comes with it.
const utility::error& ErrEOF();

class Lines {
public:
    virtual ~Lines() = default;
    // The next line without its trailing carriage returns and line feeds, as a view that holds until
    // the next call.
    virtual utility::error Next(std::string_view& line) = 0;
    // The same, copied.
    utility::error Next(std::string& line) {
        std::string_view view;
        auto e = Next(view);
        line.assign(view);
        return e;
    }
    // Byte offsets in the file: where the line Next gave last began, and how far reading has come.
    virtual std::int64_t LineStart() const { return 0; }
    virtual std::int64_t Position() const { return 0; }
};

class TextLines final : public Lines {
public:
    // `start` is the file offset the descriptor reads from.
    explicit TextLines(int fd, std::int64_t start = 0)
        : fd_(fd), base_(start), line_start_(start), buf_(std::make_unique_for_overwrite<char[]>(size_)) {}
    ~TextLines() override;
    TextLines(const TextLines&) = delete;
    TextLines& operator=(const TextLines&) = delete;
    using Lines::Next;
    utility::error Next(std::string_view& line) override;
    std::int64_t LineStart() const override { return line_start_; }
    std::int64_t Position() const override { return base_ + static_cast<std::int64_t>(pos_); }

private:
    int fd_;
    std::int64_t base_;  // file offset of buf_[0]
    std::int64_t line_start_;
    // Lines are given in place; the buffer grows only for a line longer than it. Large enough that
    // reading costs few system calls per thousand lines.
    std::size_t size_ = 256 * 1024;
    std::unique_ptr<char[]> buf_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
    bool eof_ = false;
};

// Opens the file, never through a link and only when it is a regular file (a FIFO would block the
// reader); with an offset smaller than its size, reading starts that many bytes before its end.
utility::error ConstructTextLines(const std::string& path, std::int64_t offset, std::unique_ptr<Lines>& out);
// As above, after the path checks: empty, missing, compressed.
utility::error ConstructLines(const std::string& path, std::int64_t offset, std::unique_ptr<Lines>& out);

}  // namespace input
