// File-type detection over random bodies and names with the shipped pattern database: never fails,
// scores stay within 0 to 100, and only the first 255 bytes decide.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "libs.core/content/contents.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto engine =
        contents::stream_factory(std::string(OSTRANY_SOURCE_DIR) + "/src.res/opt/ostrany/var/spool/files/contents.json");
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // The first line, when short, is the file name.
    std::string_view name, body = input;
    const auto nl = input.find('\n');
    if (nl != std::string_view::npos && nl < 32) {
        name = input.substr(0, nl);
        body = input.substr(nl + 1);
    }
    const auto r = engine->detect(name, body);
    if (r.score > 100 || r.id.empty() != (r.score == 0)) std::abort();
    if (body.size() > contents::window_size) {
        std::string longer(body.substr(0, contents::window_size));
        longer.append(1000, '\xAA');
        const auto again = engine->detect(name, longer);
        if (again.id != r.id || again.score != r.score) std::abort();
    }
    return 0;
}
