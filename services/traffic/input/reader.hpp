#pragma once
// Records read one by one from an access log.
#include <cstdint>
#include <memory>
#include <string>

#include "services/traffic/input/lines.hpp"
#include "services/traffic/input/parser.hpp"

namespace input {

class Reader {
public:
    Reader(std::unique_ptr<Lines> lines, std::unique_ptr<Parser> parser, std::string dialect)
        : Lines_(std::move(lines)), Parser_(std::move(parser)), dialect_(std::move(dialect)) {}

    utility::error NextLine(std::string& line) { return Lines_->Next(line); }
    // Byte offsets in the log: where the line of the last record (or failure) began, and how far
    // the log has been read.
    std::int64_t LineStart() const { return Lines_->LineStart(); }
    std::int64_t Position() const { return Lines_->Position(); }

    // The next record. A line that does not parse gives its error with `parse_failure` set, and the
    // reader is already past it; the end of the log gives ErrEOF().
    utility::error Next(Record& out, bool& parse_failure);

    const std::string& dialect() const noexcept { return dialect_; }

private:
    std::unique_ptr<Lines> Lines_;
    std::unique_ptr<Parser> Parser_;
    std::string dialect_;
};

utility::error Construct(const std::string& path, const std::string& dialect, std::int64_t offset,
                         std::unique_ptr<Reader>& out);
// The whole log from its start.
utility::error ConstructSequential(const std::string& path, const std::string& dialect, std::unique_ptr<Reader>& out);
// The last `offset` bytes of a log; a first line cut by the start is dropped.
utility::error ConstructRandom(const std::string& path, const std::string& dialect, std::int64_t offset,
                               std::unique_ptr<Reader>& out);

}  // namespace input
