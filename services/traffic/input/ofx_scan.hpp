#pragma once
// The proxy's common line read in one pass over its bytes, for the JSON dialect's parser only.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "services/traffic/input/record.hpp"

namespace input::ofx {

// The texts a record is built from after the line is read: views into the line or into the
// reader that read it, valid until the next line.
struct texts {
    std::string_view stamp, style, user_ip, user_name, cread, cwritten, url, categories, host;
    bool host_seen = false;
};

// Reads the keys the record needs straight from the line, every other value only checked and passed
// over; the record's own texts are copied into it, and strings without escapes are never copied
// anywhere else. It takes a line exactly as the complete grammar of the parser would and declines
// anything that grammar might read differently or reject (invalid JSON, a read key of another type,
// an escaped key, UTF-16 surrogate escapes, deep nesting, numbers at the edges of the columns):
// such a line is left to the grammar, which then gives the result or the error text.
class scanner {
public:
    // True when the line was read: `r` holds the keys it takes as they are and `t` the rest.
    // `domains`, when given, is told of the URL as soon as it is read.
    bool read(std::string_view line, Record& r, texts& t, domain_cache* domains = nullptr);

    enum field : unsigned char {
        none, timestamp, style, user_ip, user_name, cread, cwritten, method, url, categories, type, param1,
        param2, debug, policy, reason, code_str, hname, hvalue, host,
        texts_end,  // the fields above are strings
        session = texts_end, code, obj_flow, obj_meta, obj_request, obj_response, obj_verdict, obj_info,
        arr_headers
    };
    enum ctx : unsigned char { top, flow, meta, request, response, verdict, info, header };

private:
    struct slot {
        std::string_view v;
        std::string own;  // the text of an escaped string
    };

    // Each takes the position of what it reads and gives the position after it, or null.
    const char* object(const char* p, ctx c, int depth);
    const char* value(const char* p, field f, int depth);
    const char* headers(const char* p, int depth);
    const char* text(const char* p, slot& s);

    // The line is read from a copy that ends in a NUL byte and padding: the NUL stops every string
    // and every value, so no step checks for the end, and strings are searched 16 bytes at a time.
    std::unique_ptr<char[]> copy_;
    std::size_t room_ = 0;
    slot slots_[texts_end];
    domain_cache* domains_ = nullptr;
    std::int64_t session_ = 0, code_ = 0;
    bool host_seen_ = false;
};

}  // namespace input::ofx
