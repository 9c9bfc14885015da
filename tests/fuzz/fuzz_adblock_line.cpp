// EasyList lines: preparation, the pre-parse and the full parse, and the expressions they build.
#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "libs.core/ads/rules.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace ab = ads::block;
    std::string line(reinterpret_cast<const char*>(data), size);
    const std::string raw = line;
    if (ab::prepare_line(line) == ab::line_kind::skipped) return 0;
    const auto& names = ab::known_option_names();
    const auto e = ab::parse_expression(line, 7, names);
    std::string again = raw;
    ab::prepare_accepted_line(again);
    const auto f = ab::parse_filter(again, names);
    if (!e) return 0;
    // A line the reading pass accepts loads again later.
    if (!f) __builtin_trap();
    if (e->offset != 7 || e->pattern.size() > line.size()) __builtin_trap();
    if (((f->flags & ab::plain) != 0) == (f->regex != nullptr)) __builtin_trap();
    if (f->regex) {
        if (const re2::RE2* re = f->regex->get()) (void)re2::RE2::PartialMatch(line, *re);
        if (!f->regex->compiled()) __builtin_trap();
    }
    return 0;
}
