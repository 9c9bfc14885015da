// Any bytes as a URL: canonicalisation either fails with a reason or gives a URL whose parts hold no
// byte that should have been escaped, and at most 30 expressions.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "services/gsb/v4/canonical.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view url(reinterpret_cast<const char*>(data), size);
    gsb::v4::canonical_url c;
    std::string why;
    if (!gsb::v4::canonicalize(url, c, why)) {
        if (why.empty()) std::abort();
        return 0;
    }
    for (const std::string* part : {&c.host, &c.path, &c.query})
        for (const char ch : *part) {
            const auto b = static_cast<unsigned char>(ch);
            if (b <= 0x20 || b >= 0x7F || b == '#') std::abort();
        }
    if (c.host.empty() || c.path.empty() || c.path[0] != '/') std::abort();
    const auto e = gsb::v4::expressions(c);
    if (e.empty() || e.size() > 30) std::abort();
    return 0;
}
