#include "libs/kernel_app/folders.hpp"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "platform/known_folders.hpp"

namespace fs = std::filesystem;

namespace {

const char* const version_folder = "4.9";

std::string get_known_folder(platform::known_folder id) {
    std::string path = platform::known_folder_path(id);
    if (path.empty()) throw std::runtime_error("get_program_files - SHGetKnownFolderPath returned NULL");
    return path;
}

std::string join(std::string base, std::initializer_list<const char*> parts) {
    for (const char* p : parts) {
        if (base.empty() || base.back() != '/') base += '/';
        base += p;
    }
    return base;
}

#ifdef OSTRANY_DEVELOPER_TREE_ROOT
// The source tree this build was configured from; never the working folder, which would make the
// configuration depend on where the program was started.
std::string get_build_root() { return OSTRANY_DEVELOPER_TREE_ROOT; }
#endif

// Absent paths are passed over; any other failure of the status query is reported.
bool absent(const std::error_code& ec) {
    return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ||
           ec == std::errc::filename_too_long || ec == std::errc::invalid_argument;
}

const char* word_of(kernel_app::detail::folder_kind kind) {
    switch (kind) {
        case kernel_app::detail::folder_kind::bin: return "bin";
        case kernel_app::detail::folder_kind::etc: return "etc";
        default: return "var";
    }
}

}  // namespace

namespace kernel_app::detail {

std::string installed_candidate(folder_kind kind) {
    if (kind == folder_kind::bin)
        return join(get_known_folder(platform::known_folder::program_files), {"Mervoss", "Ostrany"});
    return join(get_known_folder(platform::known_folder::program_data),
                {"Mervoss", "Ostrany", version_folder, word_of(kind)});
}

std::string developer_candidate(folder_kind kind) {
#ifdef OSTRANY_DEVELOPER_TREE_ROOT
    return join(get_build_root(), {"src.res", "opt", "ostrany", word_of(kind)});
#else
    (void)kind;
    return {};
#endif
}

std::string choose_folder(folder_kind kind, const std::string& installed, const std::string& developer) {
    std::error_code ec;
    const auto st = fs::status(installed, ec);
    if (!ec && fs::is_directory(st)) return installed;
    if (ec && !absent(ec)) throw fs::filesystem_error("status", installed, ec);

    if (!developer.empty()) {
        ec.clear();
        const auto dst = fs::status(developer, ec);
        if (!ec && fs::is_directory(dst)) return developer;
        if (ec && !absent(ec)) throw fs::filesystem_error("status", developer, ec);
    }
    const std::string op = std::string("construct_") + word_of(kind);
    // A build without the developer tree names only the folder it looked at.
    if (developer.empty())
        throw std::runtime_error(op + " - cannot determine " + word_of(kind) + " path, " + installed +
                                 " does not exist");
    throw std::runtime_error(op + " - cannot determine " + word_of(kind) + " path, both " + developer + " and " +
                             installed + " do not exist");
}

}  // namespace kernel_app::detail

namespace {

std::string construct_folder(kernel_app::detail::folder_kind kind) {
    using namespace kernel_app::detail;
    const std::string developer = developer_candidate(kind);
    const std::string installed = installed_candidate(kind);
    return choose_folder(kind, installed, developer);
}

}  // namespace

namespace br {

folders folders::construct() {
    using kernel_app::detail::folder_kind;
    folders f;
    f.bin = construct_folder(folder_kind::bin);
    f.etc = construct_folder(folder_kind::etc);
    f.var = construct_folder(folder_kind::var);
    return f;
}

}  // namespace br
