// Charset sniffing of arbitrary bodies: never throws, reads only the first 1024 bytes, and always names
// an encoding of the label table.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "libs.core/i8n/sniffer.hpp"

namespace {

bool is_encoding_name(std::string_view name) {
    const auto [rows, count] = sniffer::label_table();
    for (std::size_t i = 0; i < count; ++i)
        if (rows[i].second == name) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const auto found = sniffer::prescan(body);
    if (found != sniffer::prescan(body.substr(0, 1024))) __builtin_trap();
    if (found && !is_encoding_name(*found)) __builtin_trap();

    // The first line doubles as a transport charset.
    const std::string_view label = body.substr(0, body.find('\n'));
    const auto e = sniffer::sniff(label, body);
    if (!is_encoding_name(e.name)) __builtin_trap();
    if (e.name == "replacement" || e.name == "x-user-defined") __builtin_trap();
    if (e.bom_length != 0) {
        const auto bom = sniffer::find_bom(e.name);
        if (!bom || bom->bytes.size() != e.bom_length || body.substr(0, e.bom_length) != bom->bytes) __builtin_trap();
    }

    std::string_view rest = body;
    while (!rest.empty()) {
        const std::size_t before = rest.size();
        const auto a = sniffer::get_an_attribute(rest);
        if (rest.size() > before) __builtin_trap();
        if (!a) break;
        if (rest.size() == before) __builtin_trap();  // an attribute always takes bytes
    }
    return 0;
}
