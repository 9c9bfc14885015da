#pragma once
// Line sources over access-log files.
#include <cstdint>
#include <memory>
#include <string>

#include "services/utility/error.hpp"

namespace input {

// The end-of-file condition; a line read up to it comes with it.
const utility::error& ErrEOF();

class Lines {
public:
    virtual ~Lines() = default;
    // The next line without its trailing carriage returns and line feeds.
    virtual utility::error Next(std::string& line) = 0;
};

class TextLines final : public Lines {
public:
    explicit TextLines(int fd) : fd_(fd) {}
    ~TextLines() override;
    TextLines(const TextLines&) = delete;
    TextLines& operator=(const TextLines&) = delete;
    utility::error Next(std::string& line) override;

private:
    int fd_;
    // Large enough that reading costs few system calls per thousand lines.
    char buf_[256 * 1024];
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
    bool eof_ = false;
};

// Opens the file; with an offset smaller than its size, reading starts that many bytes before its end.
utility::error ConstructTextLines(const std::string& path, std::int64_t offset, std::unique_ptr<Lines>& out);
// As above, after the path checks: empty, missing, compressed.
utility::error ConstructLines(const std::string& path, std::int64_t offset, std::unique_ptr<Lines>& out);

}  // namespace input
