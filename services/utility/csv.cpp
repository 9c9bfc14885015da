#include "services/utility/csv.hpp"

#include <charconv>
#include <string_view>

namespace utility {

int csv_reader::get() {
    const int c = in_.get();
    if (c == std::char_traits<char>::eof()) return -1;
    ++column_;
    return c;
}

void csv_reader::fail(std::size_t line, std::size_t column, const char* what) {
    error_ = utility::error("parse error on line " + std::to_string(line) + ", column " + std::to_string(column) +
                            ": " + what);
}

bool csv_reader::next(std::vector<std::string>& fields) {
    fields.clear();
    if (error_) return false;
    for (;;) {
        // Skip blank lines (LF or CR LF alone).
        int c = get();
        if (c == -1) return false;
        if (c == '\n') { ++line_; column_ = 0; continue; }
        if (c == '\r') {
            const int d = in_.peek();
            if (d == '\n') { get(); ++line_; column_ = 0; continue; }
        }
        in_.unget();
        --column_;
        break;
    }
    record_line_ = line_;
    std::string field;
    for (;;) {
        int c = get();
        if (c == '"') {
            // Quoted field: runs to the quote that is not doubled.
            const std::size_t quote_line = line_, quote_column = column_;
            for (;;) {
                c = get();
                if (c == -1) {
                    fail(quote_line, quote_column, "quoted field is not closed before the end of the input");
                    fields.clear();
                    return false;
                }
                if (c == '"') {
                    if (in_.peek() == '"') { get(); field += '"'; continue; }
                    break;
                }
                if (c == '\r' && in_.peek() == '\n') continue;  // CR LF reads as LF
                if (c == '\n') { ++line_; column_ = 0; }
                field += static_cast<char>(c);
            }
            c = get();
            if (c == '\r' && in_.peek() == '\n') c = get();
            if (c != ',' && c != '\n' && c != -1) {
                fail(line_, column_, "extraneous character after a closing quote");
                fields.clear();
                return false;
            }
        } else {
            for (;;) {
                if (c == ',' || c == '\n' || c == -1) break;
                if (c == '\r' && in_.peek() == '\n') { c = get(); break; }
                if (c == '"') {
                    fail(line_, column_, "bare quote in a field that does not start with a quote");
                    fields.clear();
                    return false;
                }
                field += static_cast<char>(c);
                c = get();
            }
        }
        fields.push_back(std::move(field));
        field.clear();
        if (c == ',') continue;
        if (c == '\n') { ++line_; column_ = 0; }
        break;
    }
    if (expected_ == 0) {
        expected_ = fields.size();
    } else if (fields.size() != expected_) {
        error_ = utility::error("record on line " + std::to_string(record_line_) + ": wrong number of fields (" +
                                std::to_string(fields.size()) + " instead of " + std::to_string(expected_) + ")");
        fields.clear();
        return false;
    }
    return true;
}

std::string fields_text(const std::vector<std::string>& fields) {
    std::string out = "[";
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i) out += ' ';
        out += fields[i];
    }
    return out + "]";
}

namespace {

utility::error number_error(std::string_view text, bool range) {
    return utility::error("parsing \"" + std::string(text) + "\": " + (range ? "value out of range" : "invalid syntax"));
}

}  // namespace

utility::error parse_int64(std::string_view text, std::int64_t* out) {
    const char* begin = text.data();
    const char* end = begin + text.size();
    if (begin != end && *begin == '+' && begin + 1 != end && begin[1] != '-') ++begin;
    std::int64_t v = 0;
    const auto r = std::from_chars(begin, end, v);
    if (begin != end && r.ptr == end && r.ec == std::errc()) {
        if (out) *out = v;
        return {};
    }
    return number_error(text, r.ec == std::errc::result_out_of_range && r.ptr == end);
}

utility::error parse_uint64(std::string_view text, std::uint64_t& out) {
    const char* begin = text.data();
    const char* end = begin + text.size();
    // from_chars would take no sign anyway; a leading "-" must not read as a huge value either.
    if (begin == end || *begin < '0' || *begin > '9') return number_error(text, false);
    std::uint64_t v = 0;
    const auto r = std::from_chars(begin, end, v);
    if (r.ptr == end && r.ec == std::errc()) {
        out = v;
        return {};
    }
    return number_error(text, r.ec == std::errc::result_out_of_range && r.ptr == end);
}

}  // namespace utility
