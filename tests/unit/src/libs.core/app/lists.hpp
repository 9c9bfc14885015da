#pragma once
// Application lists written into a temporary folder: <root>/<name>/apps.json.
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "tests/unit/support/temp_dir.hpp"

namespace app_test {

inline std::string quoted_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ",\"" : "\"") + items[i] + "\"";
    return out + "]";
}

// One definition with every required key.
inline std::string definition(const std::string& id, const std::vector<std::string>& domains,
                              const std::vector<std::string>& networks = {}) {
    return R"({"id":")" + id + R"(","priority":10,"name":")" + id + R"( name","description":"","url":"https://)" + id +
           R"(.example/","detection":{"domains":)" + quoted_list(domains) + R"(,"networks":)" + quoted_list(networks) +
           R"(,"contents":{"method":[],"content_type":[],"cookie":[],"user-agent":[]}}})";
}

inline std::string array_of(std::initializer_list<std::string> definitions) {
    std::string out = "[";
    bool first = true;
    for (const auto& d : definitions) {
        out += (first ? "" : ",") + d;
        first = false;
    }
    return out + "]";
}

class lists {
public:
    // Writes <root>/<name>/apps.json and gives the folder.
    std::string add(const std::string& name, const std::string& json) const {
        const auto folder = dir_.path() / name;
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "apps.json", std::ios::binary | std::ios::trunc) << json;
        return folder.string();
    }
    const std::filesystem::path& root() const { return dir_.path(); }

private:
    ostrany::test::temp_dir dir_;
};

}  // namespace app_test
