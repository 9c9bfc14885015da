// The definition-file reader over random file contents, read plain and descrambled: never fails,
// every row it yields has words and a known kind.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <unistd.h>

#include "libs.core/text_classifier/definitions.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = "/tmp/fuzz_definitions_" + std::to_string(::getpid()) + ".dat";
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                  static_cast<std::streamsize>(size));
    for (const bool scrambled : {false, true}) {
        auto loader = text_classifier::loader_factory({path}, scrambled);
        text_classifier::row r;
        while (loader->next_row(r))
            if (r.words.empty() || r.kind < 0 || r.kind > 3) std::abort();
    }
    std::remove(path.c_str());
    return 0;
}
