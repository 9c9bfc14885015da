// The blocklist loader over random file contents: it either builds an engine or fails with one of its
// three format texts, never anything else, and a built engine answers lookups of the input itself.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

#include "libs.core/blacklist/blacklist.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = "/tmp/fuzz_blocklist_dat_" + std::to_string(::getpid()) + ".dat";
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    try {
        const auto engine = blacklist::engine_factory::construct(blacklist::loader_factory::construct({path}));
        const std::string_view text(reinterpret_cast<const char*>(data), size);
        for (std::size_t n : {std::size_t(0), size / 2, size}) {
            const auto r = engine->match(text.substr(0, n));
            if (r.found != (r.digest.size() == 64)) std::abort();
        }
    } catch (const std::runtime_error& e) {
        const char* what = e.what();
        if (std::strcmp(what, "Invalid magic file format") != 0 && std::strcmp(what, "Invalid file format length") != 0 &&
            std::strcmp(what, "Black list cannot be empty") != 0)
            std::abort();
    }
    std::remove(path.c_str());
    return 0;
}
