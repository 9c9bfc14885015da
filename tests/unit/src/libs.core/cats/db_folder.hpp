#pragma once
// Small category folders written by the tests: a CSV database (index.json and one file per label) and
// JSON category folders.
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace cats_test {

inline void write_file(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// index.json naming every label of `files`, and <label>.csv holding its text (a header line first
// unless the text is empty).
inline void write_database(const std::filesystem::path& folder, const std::map<std::string, std::string>& files) {
    std::string list;
    for (const auto& [label, rows] : files) {
        if (!list.empty()) list += ",";
        list += R"({"name":")" + label + R"(","raw":"00","pack":"00"})";
        write_file(folder / (label + ".csv"), rows.empty() ? "" : "name,categories\n" + rows);
    }
    write_file(folder / "index.json", R"({"module":"cats","format":"csv","created":"2026-01-01","files":[)" + list + "]}");
}

}  // namespace cats_test
