#pragma once
// Boost.Program_options refuses "--name=" (nothing after the "="); a program that builds its children's
// arguments as "--name=" + path writes that for an empty path, which must read as the empty value, as
// "--name ''" already does.
#include <string>
#include <string_view>
#include <vector>

namespace utility::cli {

// The arguments after the program name, with each "--name=" split into "--name" and "". Nothing after a
// lone "--" changes.
inline std::vector<std::string> with_empty_values(int argc, const char* const* argv) {
    std::vector<std::string> out;
    bool options_end = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--") options_end = true;
        if (!options_end && a.size() > 3 && a.starts_with("--") && a.find('=') == a.size() - 1) {
            out.emplace_back(a.substr(0, a.size() - 1));
            out.emplace_back();
        } else {
            out.emplace_back(a);
        }
    }
    return out;
}

}  // namespace utility::cli
