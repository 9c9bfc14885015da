// Response heads: the factory, content type and file names.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "libs.core/protocol/protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto r = std::make_shared<br::response>();
    try {
        http::factory::construct_response(text, r);
    } catch (const std::exception&) {
        return 0;
    }
    if (r->code < 100 || r->code > 999) __builtin_trap();
    // raw + extra is the input without the empty lines skipped in front of the status line.
    const std::string joined = r->raw + *r->extra;
    if (text.size() < joined.size() || text.substr(text.size() - joined.size()) != joined) __builtin_trap();
    if (text.substr(0, text.size() - joined.size()).find_first_not_of("\r\n") != std::string_view::npos)
        __builtin_trap();
    if (*r->body != *r->extra || r->body == r->extra) __builtin_trap();
    // Fields read the browser way are clean: token names, values without control characters but tab and
    // without white space around them. Framing is one Content-Length, or Transfer-Encoding alone.
    std::size_t lengths = 0, codings = 0;
    for (const auto& f : r->headers) {
        if (!http::detail::is_token(f.name)) __builtin_trap();
        for (char c : f.value)
            if (http::detail::is_ctl_not_tab(c)) __builtin_trap();
        if (!f.value.empty() && (f.value.front() == ' ' || f.value.front() == '\t' || f.value.back() == ' ' ||
                                 f.value.back() == '\t'))
            __builtin_trap();
        if (http::detail::iequals(f.name, "Content-Length")) {
            ++lengths;
            if (f.value.empty() || f.value.find_first_not_of("0123456789") != std::string::npos) __builtin_trap();
        }
        if (http::detail::iequals(f.name, "Transfer-Encoding")) ++codings;
    }
    if (lengths > 1 || (lengths > 0 && codings > 0)) __builtin_trap();
    const auto [type, charset] = http::get_content_type(r);
    for (char c : type + charset)
        if (c >= 'A' && c <= 'Z') __builtin_trap();
    auto q = std::make_shared<br::request>();
    q->url = "ftp://h/a/b.bin?x";
    (void)http::get_file_name(true, q, r);
    (void)http::get_disposition_file_name(r);
    return 0;
}
