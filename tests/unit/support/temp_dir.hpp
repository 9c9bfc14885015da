#pragma once
// A fresh folder under the system temporary folder, removed with its contents when the test ends.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace ostrany::test {

// mkdtemp that throws when it fails: its null result would otherwise become a path.
inline std::string made_temp_folder(char* tmpl) {
    if (!::mkdtemp(tmpl)) throw std::runtime_error(std::string("mkdtemp ") + tmpl + " failed");
    return tmpl;
}

class temp_dir {
public:
    temp_dir() {
        std::string t = (std::filesystem::temp_directory_path() / "ostrany-test-XXXXXX").string();
        path_ = made_temp_folder(t.data());
    }
    ~temp_dir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;

    // Writes (or replaces) a file in the folder and gives its path.
    std::string write(const std::string& name, const std::string& text) const {
        const auto p = (path_ / name).string();
        std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
        return p;
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace ostrany::test
