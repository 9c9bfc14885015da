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
    if (r->raw + *r->extra != text) __builtin_trap();
    if (*r->body != *r->extra || r->body == r->extra) __builtin_trap();
    for (const auto& f : r->headers)
        if (f.name.empty() || f.value.empty() || f.value.find_first_of("\r\n") != std::string::npos) __builtin_trap();
    const auto [type, charset] = http::get_content_type(r);
    for (char c : type + charset)
        if (c >= 'A' && c <= 'Z') __builtin_trap();
    auto q = std::make_shared<br::request>();
    q->url = "ftp://h/a/b.bin?x";
    (void)http::get_file_name(true, q, r);
    (void)http::get_disposition_file_name(r);
    return 0;
}
