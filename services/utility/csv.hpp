#pragma once
// An RFC 4180 CSV reader: fields separated by ",", records by CR LF or LF; a field in double quotes
// may hold separators, line breaks and "" for one quote (a CR LF inside it reads as LF). Blank lines
// are skipped and every record must have as many fields as the first. Records are read one at a time,
// so large files are never held whole; errors name the line where the fault is.
#include <cstddef>
#include <cstdint>
#include <istream>
#include <string_view>
#include <string>
#include <vector>

#include "platform/files/error.hpp"

namespace utility {

class csv_reader {
public:
    explicit csv_reader(std::istream& in) : in_(in) {}

    // The next record into `fields`; false at the end of the input (with `fields` empty) or on an
    // error, which error() then holds. After an error nothing more is read.
    bool next(std::vector<std::string>& fields);
    const utility::error& error() const noexcept { return error_; }
    // Line on which the record last returned began (1 for the first line).
    std::size_t line() const noexcept { return record_line_; }

private:
    int get();
    void fail(std::size_t line, std::size_t column, const char* what);

    std::istream& in_;
    utility::error error_;
    std::size_t line_ = 1;     // line of the next character
    std::size_t column_ = 0;   // column of the last character read, 1-based
    std::size_t record_line_ = 0;
    std::size_t expected_ = 0; // field count of the first record, 0 before it
};

// Fields as the record lines show them: "[a b c]".
std::string fields_text(const std::vector<std::string>& fields);

// Decimal integers of CSV fields, digits only after an optional sign (unsigned: no sign at all);
// otherwise `parsing "<text>": invalid syntax` or `parsing "<text>": value out of range`.
utility::error parse_int64(std::string_view text, std::int64_t* out = nullptr);
utility::error parse_uint64(std::string_view text, std::uint64_t& out);

}  // namespace utility
