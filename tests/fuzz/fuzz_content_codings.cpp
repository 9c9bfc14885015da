// The coding list of a response and the type it is read as: the input is header lines (LF separated).
// Every coding read is lower case, never "identity", and one the body can be read through unless it
// is named as the one that stops the reading; narrowing an Accept-Encoding leaves one field of known
// codings; a sniffed body gives one of the few types sniffing knows.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "libs.core/flt/body_format.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    http::headers headers;
    std::string body;
    std::size_t at = 0;
    while (at <= input.size()) {
        const auto end = std::min(input.find('\n', at), input.size());
        const auto line = input.substr(at, end - at);
        at = end + 1;
        if (line.starts_with("body:")) {
            body = line.substr(5);
            continue;
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        headers.add(line.substr(0, colon), line.substr(colon + 1));
    }

    static const std::set<std::string> known = {"gzip", "deflate", "br", "zstd"};
    const auto codings = flt::read_content_codings(headers);
    bool stop_seen = codings.unscannable.empty();
    for (const auto& c : codings.applied) {
        if (c.empty() || c == "identity" || c == "x-gzip") __builtin_trap();
        for (const char ch : c)
            if (ch >= 'A' && ch <= 'Z') __builtin_trap();
        if (c == codings.unscannable) stop_seen = true;
    }
    if (!stop_seen) __builtin_trap();
    if (codings.scannable()) {
        if (codings.applied.size() > flt::max_content_codings) __builtin_trap();
        for (const auto& c : codings.applied)
            if (!known.contains(c)) __builtin_trap();
    }

    std::string essence, charset;
    if (flt::extract_media_type(headers, essence, charset) && essence.find('/') == std::string::npos) __builtin_trap();
    static const std::set<std::string> sniffed = {"text/html",   "text/xml", "application/pdf", "application/postscript",
                                                  "text/plain", "application/octet-stream"};
    if (!sniffed.contains(flt::sniff_media_type(body))) __builtin_trap();

    flt::narrow_accepted_codings(headers);
    if (headers.count("Accept-Encoding") > 1 || headers.find("Available-Dictionary")) __builtin_trap();
    return 0;
}
