#pragma once
// The content filter: judges a successful response by what is transferred, in four checks whose
// first block decides: declared size (filter_size), media type and charset (filter_ctype,
// filter_charset), file name (filter_fname) and the file type of the body's first bytes
// (filter_ftype), optionally once more after gzip unpacking.
#include <memory>
#include <string>

#include "include.core/flt/rules.hpp"
#include "libs.core/flt/filter.hpp"

namespace contents {
class exact_engine;
class regex_engine;
class stream_engine;
}  // namespace contents

namespace flt::cnt {

class filter0 final : public response_filter<filter0> {
public:
    // Builds the matchers; a file-name pattern the expression engine refuses throws its error.
    explicit filter0(const rule& r);

private:
    friend class response_filter<filter0>;
    bool do_wants_body(const std::shared_ptr<br::response>&) const { return true; }
    verdict do_check_response(const std::shared_ptr<flt::engines>& engines, const scan_context& context,
                              const std::shared_ptr<br::request>& request, const std::shared_ptr<br::response>& response) const;

    verdict check_size(const scan_context& context, const br::request& request, const br::response& response) const;
    verdict check_type(const scan_context& context, const br::request& request,
                       const std::shared_ptr<br::response>& response) const;
    verdict check_file_name(const scan_context& context, const std::shared_ptr<br::request>& request,
                            const std::shared_ptr<br::response>& response) const;
    verdict check_file_type(const flt::engines& engines, const scan_context& context,
                            const std::shared_ptr<br::request>& request,
                            const std::shared_ptr<br::response>& response) const;
    verdict match_file_type(const contents::stream_engine& contents, const std::string& name,
                            const std::string& bytes) const;

    const cnt::rule rule_;
    std::shared_ptr<const contents::exact_engine> charsets_;       // null without blocked charsets
    std::shared_ptr<const contents::exact_engine> media_types_;    // null without blocked media types
    std::shared_ptr<const contents::regex_engine> file_names_;     // null without file-name patterns
};

std::shared_ptr<filter0> factory(const rule& r);

// The first bytes of a gzip-coded application/ body, unpacked until just past `limit` bytes or to
// the first damage; null when the body is not such a body or nothing unpacks.
std::shared_ptr<std::string> unpack_body(const br::response& response, std::uint64_t limit);

// A Content-Length value read as digits after leading blanks, up to the first other byte; false when
// no digit comes first or the number passes 64 bits.
bool read_length(const std::string& text, std::uint64_t& length);

}  // namespace flt::cnt
