// Multipart bodies: the push parser fed the body whole and in pieces of a size the input chooses.
// Both must give the same parts and contents, and the same verdict; no content byte may come from
// outside the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "services/ostrany/cluster/server/multipart.hpp"

namespace {

struct outcome {
    std::vector<std::string> parts;
    bool ok = false;
    std::size_t content = 0;
};

outcome run(std::string_view body, std::size_t step) {
    outcome out;
    cluster::server::multipart_parser p("b0und");
    std::string current;
    p.on_part = [&](const cluster::server::multipart_parser::part& part) -> utility::error {
        current = part.name + '\0' + part.filename + '\0' + (part.has_filename ? "1" : "0") + '\0';
        return {};
    };
    p.on_data = [&](std::string_view d) -> utility::error {
        current += d;
        out.content += d.size();
        return {};
    };
    p.on_part_end = [&]() -> utility::error {
        out.parts.push_back(current);
        return {};
    };
    for (std::size_t at = 0; at < body.size(); at += step) {
        if (p.feed(body.substr(at, step))) return out;
    }
    out.ok = !p.finish();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t step = 1 + data[0] % 32;
    const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    const outcome whole = run(body, body.size() + 1);
    const outcome pieces = run(body, step);
    if (whole.ok != pieces.ok) std::abort();
    if (whole.ok && whole.parts != pieces.parts) std::abort();
    if (whole.content > body.size() || pieces.content > body.size()) std::abort();
    return 0;
}
