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

// Watches the writes of the tree being built on this thread, from its construction to its end: the
// first file or folder that could not be written (a full disk) keeps the tree from being put in place,
// whether or not the step that wrote it goes on.
class write_watch {
public:
    write_watch() : outer_(current_) { current_ = this; }
    ~write_watch() { current_ = outer_; }
    write_watch(const write_watch&) = delete;
    write_watch& operator=(const write_watch&) = delete;

    const utility::error& failure() const noexcept { return failure_; }
    static void note(const utility::error& e) {
        if (current_ && e && !current_->failure_) current_->failure_ = e;
    }

private:
    static inline thread_local write_watch* current_ = nullptr;
    write_watch* outer_;
    utility::error failure_;
};

// A report file inside the tree being built; the finished tree is flushed once, before its swap.
template <class R>
utility::error write(const std::string& folder, const std::string& name, const R& record) {
    auto e = utility::SerializeInTree(in(folder, name), record);
    write_watch::note(e);
    return e;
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
    if (!ec) return {};
    utility::error e("mkdir " + path + ": " + ec.message());
    write_watch::note(e);
    return e;
}

// The same with every missing level above it.
inline utility::error make_folders(const std::string& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (!ec) return {};
    utility::error e("mkdir " + path + ": " + ec.message());
    write_watch::note(e);
    return e;
}

}  // namespace generator::tree
