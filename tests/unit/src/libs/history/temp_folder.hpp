#pragma once
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>
#include "tests/unit/support/temp_dir.hpp"

namespace history_test {

// A fresh folder under the system temp folder, removed with its contents at the end of the test.
struct temp_folder {
    std::filesystem::path path;
    temp_folder() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "ostrany-history-XXXXXX").string();
        path = ostrany::test::made_temp_folder(tmpl.data());
    }
    ~temp_folder() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

inline std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The file split at CR LF; a last piece without CR LF is kept as it is.
inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        auto end = text.find("\r\n", start);
        if (end == std::string::npos) {
            if (start < text.size()) out.push_back(text.substr(start));
            return out;
        }
        out.push_back(text.substr(start, end - start));
        start = end + 2;
    }
}

}  // namespace history_test
