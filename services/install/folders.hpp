#pragma once
// The two folders of an installation, chosen from an edition word.
#include <string>
#include <vector>

#include "platform/files/error.hpp"

namespace install {

struct Folders {
    std::string BinDir;   // executables
    std::string DataDir;  // parent of etc and var
    std::string Product;  // "ostrany", "halvane" or "pellaro"
    std::string Display;  // the edition's display name
};

// "halvane" and "pellaro" (exact) select their layouts; every other hint the ostrany layout.
utility::error NewFolders(const std::string& hint, Folders& out);
utility::error NewOstranyFolders(const std::string& product, Folders& out);
utility::error NewHalvaneFolders(const std::string& product, Folders& out);
utility::error NewPellaroFolders(const std::string& product, Folders& out);

// True when <folder>/etc and <folder>/var both exist.
bool validDataDir(const std::string& folder);

utility::error chooseBinFolderOstrany(std::string& out);
utility::error chooseDataFolderOstrany(std::string& out);
utility::error chooseDebugBinFolderOstrany(std::string& out);
utility::error chooseDebugDataFolderOstrany(std::string& out);
utility::error chooseBinFolderHalvane(std::string& out);
utility::error chooseDataFolderHalvane(std::string& out);
utility::error chooseDebugBinFolderHalvane(std::string& out);
utility::error chooseDebugDataFolderHalvane(std::string& out);
utility::error chooseBinFolderPellaro(std::string& out);
utility::error chooseDataFolderPellaro(std::string& out);
utility::error chooseDebugBinFolderPellaro(std::string& out);
utility::error chooseDebugDataFolderPellaro(std::string& out);

// The developer build trees this build looks into; empty in builds without the developer tree.
std::vector<std::string> developer_roots();

namespace testing {
// Replaces the developer trees of this build (nullptr restores them).
void set_developer_roots(const std::vector<std::string>* roots);
}

}  // namespace install
