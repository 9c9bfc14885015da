#include "services/install/folders.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <regex>

#include "platform/known_folders.hpp"

namespace install {

namespace {

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// The installation's folder under a known folder, as the proxy finds its own: an unset variable
// means /opt or /var/opt; one set to nothing names no folder (empty).
std::string installation_under(platform::known_folder id) {
    const std::string root = platform::known_folder_path(id);
    return root.empty() ? "" : (root == "/" ? "" : root) + "/Mervoss/Ostrany";
}

std::string join(const std::vector<std::string>& parts, const std::string& sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

namespace {
std::vector<std::string>* roots_override = nullptr;
}

// Release and debug output folders of each developer tree, then (when given) the installation
// tree's bin folder of each.

std::vector<std::string> debug_bin_candidates(const std::string& tree) {
    std::vector<std::string> out;
#ifdef OSTRANY_DEVELOPER_BUILD_BIN
    // The programs of this very build first: a sanitizer or debug tree beside build/ must run its own
    // siblings, never another build's.
    if (!roots_override) out.push_back(OSTRANY_DEVELOPER_BUILD_BIN);
#endif
    for (const auto& root : developer_roots()) {
        out.push_back(root + "/build/bin");
        out.push_back(root + "/build-debug/bin");
    }
    if (!tree.empty()) {
        for (const auto& root : developer_roots()) out.push_back(root + "/src.res/opt/" + tree + "/bin");
    }
    return out;
}

utility::error debug_bin(const std::vector<std::string>& candidates, const std::string& program,
                         const std::string& edition, std::string& out) {
    for (const auto& c : candidates) {
        if (exists(c + "/" + program)) {
            out = c;
            return {};
        }
    }
    return utility::error("unable to determine the path to bin_dir for " + edition + ", tried '" +
                          join(candidates, ", ") + "'");
}

utility::error debug_data(const std::string& edition, std::string& out) {
    std::vector<std::string> tried;
    for (const auto& root : developer_roots()) {
        const std::string c = root + "/src.res/opt/" + edition;
        if (exists(c)) {
            out = c;
            return {};
        }
        tried.push_back(c);
    }
    return utility::error("unable to determine the path to data_dir for " + edition + ", tried '" +
                          join(tried, ", ") + "'");
}

// Halvane and pellaro: the release folder first, the developer trees after it.
utility::error release_then_debug(const std::string& release, const std::string& what, const std::string& edition,
                                  utility::error (*debug)(std::string&), std::string& out) {
    if (exists(release)) {
        out = release;
        return {};
    }
    std::string dev;
    if (!debug(dev) && !dev.empty()) {
        out = dev;
        return {};
    }
    return utility::error("unable to determine the path to " + what + " for " + edition + ", tried '" + release +
                          " " + dev + "'");
}

utility::error compose(const std::string& product, const std::string& display, utility::error (*bin)(std::string&),
                       utility::error (*data)(std::string&), Folders& out) {
    out = Folders{};
    Folders f;
    if (auto e = bin(f.BinDir)) return e;
    if (auto e = data(f.DataDir)) return e;
    f.Product = product;
    f.Display = display;
    out = std::move(f);
    return {};
}

}  // namespace


std::vector<std::string> developer_roots() {
    if (roots_override) return *roots_override;
#ifdef OSTRANY_DEVELOPER_TREE_ROOT
    return {OSTRANY_DEVELOPER_TREE_ROOT};
#else
    return {};
#endif
}

namespace testing {
void set_developer_roots(const std::vector<std::string>* roots) {
    static std::vector<std::string> held;
    if (roots) {
        held = *roots;
        roots_override = &held;
    } else {
        roots_override = nullptr;
    }
}
}  // namespace testing

bool validDataDir(const std::string& folder) { return exists(folder + "/etc") && exists(folder + "/var"); }

utility::error chooseDebugBinFolderOstrany(std::string& out) {
    return debug_bin(debug_bin_candidates("ostrany"), "ostranyd", "ostrany", out);
}

utility::error chooseDebugDataFolderOstrany(std::string& out) {
    std::vector<std::string> tried;
    for (const auto& root : developer_roots()) {
        const std::string c = root + "/src.res/opt/ostrany";
        if (exists(c)) {
            out = c;
            return {};
        }
        tried.push_back(c);
    }
    return utility::error("unable to determine the debug path to data_dir for ostrany, tried '" + join(tried, ", ") +
                          "'");
}

utility::error chooseBinFolderOstrany(std::string& out) {
    std::string dev;
    // Without a developer tree `dev` stays empty and the release folder is tried.
    (void)chooseDebugBinFolderOstrany(dev);
    if (!dev.empty()) {
        out = dev;
        return {};
    }
    const std::string release = installation_under(platform::known_folder::program_files);
    if (release.empty()) return utility::error("unable to determine the path to bin_dir for ostrany: ProgramFiles is empty");
    if (exists(release)) {
        out = release;
        return {};
    }
    return utility::error("unable to determine the path to bin_dir for ostrany, tried '" + dev + " " + release + "'");
}

utility::error chooseDataFolderOstrany(std::string& out) {
    if (!chooseDebugDataFolderOstrany(out)) return {};
    out.clear();
    const std::string root = installation_under(platform::known_folder::program_data);
    if (root.empty()) return utility::error("unable to determine the data folder for ostrany: ProgramData is empty");
    DIR* d = ::opendir(root.c_str());
    if (!d) return utility::os_error("open", root, errno);
    // The dot of the version pattern matches any character.
    static const std::regex version(R"(^(\d+).(\d+)$)");
    std::vector<std::string> candidates, tried;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        if (std::regex_match(name, version) && validDataDir(root + "/" + name)) {
            candidates.push_back(name);
        } else {
            tried.push_back(name);
        }
    }
    ::closedir(d);
    if (candidates.empty()) {
        std::sort(tried.begin(), tried.end());
        return utility::error("unable to determine the data folder for ostrany in " + root + ", tried " +
                              join(tried, " "));
    }
    std::sort(candidates.begin(), candidates.end());  // as text: "4.10" sorts before "4.9"
    out = root + "/" + candidates.back();
    return {};
}

utility::error chooseDebugBinFolderHalvane(std::string& out) {
    return debug_bin(debug_bin_candidates("halvane"), "hvicapd", "halvane", out);
}
utility::error chooseDebugDataFolderHalvane(std::string& out) { return debug_data("halvane", out); }
utility::error chooseBinFolderHalvane(std::string& out) {
    return release_then_debug("/opt/halvane/bin", "bin_dir", "halvane", chooseDebugBinFolderHalvane, out);
}
utility::error chooseDataFolderHalvane(std::string& out) {
    return release_then_debug("/opt/halvane", "data_dir", "halvane", chooseDebugDataFolderHalvane, out);
}

utility::error chooseDebugBinFolderPellaro(std::string& out) {
    return debug_bin(debug_bin_candidates(""), "pldnsd", "pellaro", out);
}
utility::error chooseDebugDataFolderPellaro(std::string& out) { return debug_data("pellaro", out); }
utility::error chooseBinFolderPellaro(std::string& out) {
    return release_then_debug("/opt/pellaro/bin", "bin_dir", "pellaro", chooseDebugBinFolderPellaro, out);
}
utility::error chooseDataFolderPellaro(std::string& out) {
    return release_then_debug("/opt/pellaro", "data_dir", "pellaro", chooseDebugDataFolderPellaro, out);
}

utility::error NewOstranyFolders(const std::string& product, Folders& out) {
    return compose(product, "Ostrany", chooseBinFolderOstrany, chooseDataFolderOstrany, out);
}
utility::error NewHalvaneFolders(const std::string& product, Folders& out) {
    return compose(product, "Halvane", chooseBinFolderHalvane, chooseDataFolderHalvane, out);
}
utility::error NewPellaroFolders(const std::string& product, Folders& out) {
    return compose(product, "Pellaro", chooseBinFolderPellaro, chooseDataFolderPellaro, out);
}

utility::error NewFolders(const std::string& hint, Folders& out) {
    if (hint == "halvane") return NewHalvaneFolders("halvane", out);
    if (hint == "pellaro") return NewPellaroFolders("pellaro", out);
    return NewOstranyFolders("ostrany", out);
}

}  // namespace install
