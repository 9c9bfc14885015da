#pragma once
// The Python interpreter that can import a peer module: Debian's own first, where its python3-*
// packages install, then the one on PATH. Empty when neither can; callers skip then.
#include <cstdlib>
#include <string>

namespace bench {

inline std::string python_with(const std::string& module) {
    for (const char* python : {"/usr/bin/python3", "python3"}) {
        const std::string probe = std::string(python) + " -c 'import " + module + "' >/dev/null 2>&1";
        if (std::system(probe.c_str()) == 0) return python;
    }
    return {};
}

}  // namespace bench
