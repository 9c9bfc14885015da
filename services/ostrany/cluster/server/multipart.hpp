#pragma once
// A push parser of multipart/form-data bodies: fed the body in pieces of any size, it reports each
// part's name and file name and streams the part's content, so that a file part of any size passes
// through without being held in memory.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "platform/files/error.hpp"

namespace cluster::server {

// The boundary of a "multipart/form-data" Content-Type value.
utility::error multipart_boundary(std::string_view content_type, std::string& out);

// The parameters of a Content-Disposition value ("form-data; name=...; filename=..."). A backslash
// escapes only a special character; before any other it stays, so that full Windows paths sent
// unescaped keep their separators.
struct disposition {
    std::string type;
    std::string name;
    std::string filename;
    bool has_filename = false;
};
disposition parse_disposition(std::string_view value);

class multipart_parser {
public:
    static constexpr std::size_t max_part_head = 16 * 1024;

    struct part {
        std::string name;
        std::string filename;
        bool has_filename = false;
    };
    // Each may return an error, which ends the parse with it.
    std::function<utility::error(const part&)> on_part;
    std::function<utility::error(std::string_view)> on_data;
    std::function<utility::error()> on_part_end;

    explicit multipart_parser(std::string boundary);

    utility::error feed(std::string_view bytes);
    // The body has ended: an error unless the closing delimiter was seen.
    utility::error finish();
    bool done() const { return state_ == state::done; }

private:
    enum class state { preamble, after_delimiter, head, data, done, failed };
    utility::error fail(std::string text);
    utility::error step(bool& progressed);

    std::string delimiter_;  // CRLF "--" boundary
    std::string pending_;
    state state_ = state::preamble;
};

}  // namespace cluster::server
