// config: the node's check of an unpacked cluster configuration before it is deployed.
// `config --path=<folder>` loads the folder as the proxy would find it after the deploy (the node's own
// etc with the folder's deployable items in place of its own), through the proxy's own loaders and
// without opening a listener, and prints the answer {"success":"true","message":""}, or "false" with
// the loader's text. It ends with 0 whenever it could make the check; 1 when it could not (no
// installation, no room for its working copy), the reason on standard error; 2 for a bad command line.
#include <stdlib.h>
#include <sys/stat.h>

#include <boost/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include <spdlog/spdlog.h>

#include "include.core/utility/cli/flags.hpp"
#include "include.core/utility/json/place.hpp"
#include "libs/kernel_app/construct.hpp"
#include "libs/kernel_app/folders.hpp"
#include "services/build/build.hpp"
#include "services/ostrany/cluster/client/deployer.hpp"

namespace fs = std::filesystem;

namespace {

struct cannot_check : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A working folder of its own below the installation's var/temp, readable by the service alone (the
// copy holds the node's keys); removed when the check ends.
class work_folder {
public:
    explicit work_folder(const std::string& var) {
        std::string name = var + "/temp/config_check_XXXXXX";
        if (!::mkdtemp(name.data()))
            throw cannot_check("cannot make a working folder in " + var + "/temp: " + std::strerror(errno));
        path_ = name;
    }
    ~work_folder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    work_folder(const work_folder&) = delete;
    work_folder& operator=(const work_folder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// What etc holds after the deploy: the folder's deployable items, and the node's own files for the
// rest (its keys and cluster.json are never deployed).
void compose_etc(const fs::path& ours, const fs::path& theirs, const fs::path& out) {
    std::set<std::string> deployed;
    for (const auto* list : {&cluster::client::deploy_folders(), &cluster::client::deploy_files()})
        for (const auto& name : *list)
            if (fs::exists(fs::symlink_status(theirs / name))) deployed.insert(name);
    const auto options = fs::copy_options::recursive | fs::copy_options::copy_symlinks;
    fs::create_directory(out);
    for (const auto& entry : fs::directory_iterator(ours)) {
        const std::string name = entry.path().filename().string();
        if (deployed.contains(name) || name.ends_with(".bak")) continue;
        fs::copy(entry.path(), out / name, options);
    }
    for (const auto& name : deployed) fs::copy(theirs / name, out / name, options);
}

std::string answer(bool success, const std::string& message) {
    boost::json::object o;
    o["success"] = success ? "true" : "false";
    o["message"] = message;
    return boost::json::serialize(o) + "\n";
}

const char* text_of(const std::exception& e) {
    const char* w = e.what();
    return (w && *w) ? w : "<not specified>";
}

}  // namespace

int main(int argc, char** argv) {
    utility::cli::flag_set flags("config");
    flags.set_version(build::current().Number());
    flags.add("path", "the unpacked configuration folder to check");
    if (auto code = flags.parse_tool(argc, argv, 2)) return *code;
    if (flags.get("path").empty()) {
        std::fputs(("config: --path is required\n" + flags.long_usage()).c_str(), stderr);
        return 2;
    }
    // The loaders' own lines would spoil the answer, which the node reads from both output streams.
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("config"));
    try {
        const fs::path folder = flags.get("path");
        std::error_code ec;
        if (!fs::is_directory(folder, ec)) {
            std::fputs(answer(false, "'" + folder.string() + "' is not a folder").c_str(), stdout);
            return 0;
        }
        br::folders folders;
        try {
            folders = br::folders::construct();
        } catch (const std::exception& e) {
            throw cannot_check(text_of(e));
        }
        work_folder work(folders.var);
        br::folders checked = folders;
        checked.etc = (work.path() / "etc").string();
        try {
            compose_etc(folders.etc, folder, checked.etc);
        } catch (const fs::filesystem_error& e) {
            throw cannot_check(std::string("cannot copy the configuration: ") + text_of(e));
        }
        std::string verdict;
        try {
            kernel_app::check_configuration(checked);
            verdict = answer(true, "");
        } catch (const std::exception& e) {
            // Named as the checked folder's files, not as their working copies.
            std::string text = text_of(e);
            const std::string place = utility::json::failure_place(e);
            if (!place.empty()) text += "; failed in settings file " + place;
            const std::string copy = checked.etc, given = folder.string();
            for (auto at = text.find(copy); at != std::string::npos; at = text.find(copy, at + given.size()))
                text.replace(at, copy.size(), given);
            verdict = answer(false, text);
        }
        std::fputs(verdict.c_str(), stdout);
        return 0;
    } catch (const std::exception& e) {
        std::fputs((std::string("config: ") + text_of(e) + "\n").c_str(), stderr);
        return 1;
    }
}
