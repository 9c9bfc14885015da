#pragma once
// Small steps shared by the report tree builders (day, real-time, month and year trees).

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "services/utility/json_record.hpp"

namespace generator::tree {

// Keeps the first error of a sequence of steps.
struct first_error {
    utility::error e;
    void note(utility::error x) {
        if (!e && x) e = std::move(x);
    }
};

inline std::string in(const std::string& folder, const std::string& name) { return folder + "/" + name; }

// A report file inside the tree being built; the finished tree is flushed once, before its swap.
template <class R>
utility::error write(const std::string& folder, const std::string& name, const R& record) {
    return utility::SerializeInTree(in(folder, name), record);
}

// The id as a log line shows it: control characters would start lines of their own.
inline std::string printable(std::string s) {
    for (auto& c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return s;
}

inline double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Creates the one folder level; an existing folder is fine.
inline utility::error make_folder(const std::string& path) {
    std::error_code ec;
    std::filesystem::create_directory(path, ec);
    if (ec) return utility::error("mkdir " + path + ": " + ec.message());
    return {};
}

}  // namespace generator::tree
