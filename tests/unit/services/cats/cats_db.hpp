#pragma once
// Category database folders written by the tests: CSV files and an index.json whose digests come from
// the md5sum program, so the searcher's own digest code is checked, not trusted.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "temp_tree.hpp"

namespace cats_store_test {

// The upper-case MD5 of a file as md5sum prints it.
inline std::string md5sum(const std::string& path) {
    const std::string cmd = "md5sum '" + path + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return {};
    char buf[128] = {};
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, p);
    ::pclose(p);
    std::string digest(buf, n < 32 ? n : 32);
    for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return digest;
}

struct csv_file {
    std::string name;
    std::string text;
    std::string raw;  // the index's digest; empty: md5sum's
};

// Writes the files into `folder` under the tree and an index listing them in order.
inline std::string write_db(const services_test::temp_tree& t, const std::string& folder,
                            const std::vector<csv_file>& files, const std::string& module = "cats",
                            const std::string& format = "csv") {
    std::string list;
    for (const auto& f : files) {
        const auto path = t.write(folder + "/" + f.name + ".csv", f.text);
        if (!list.empty()) list += ",";
        list += R"({"name":")" + f.name + R"(","raw":")" + (f.raw.empty() ? md5sum(path) : f.raw) +
                R"(","pack":"00"})";
    }
    t.write(folder + "/index.json", R"({"module":")" + module + R"(","format":")" + format +
                                        R"(","created":"2026-12-01","files":[)" + list + "]}");
    return t.path(folder);
}

}  // namespace cats_store_test
