// Installation folders per edition: version folders, the developer trees, the edition hints.
#include <gtest/gtest.h>

#include <filesystem>

#include "services/install/folders.hpp"
#include "temp_tree.hpp"

namespace {

using services_test::scoped_env;
using services_test::temp_tree;

class InstallFolders : public ::testing::Test {
protected:
    void SetUp() override { install::testing::set_developer_roots(&no_roots); }
    void TearDown() override { install::testing::set_developer_roots(nullptr); }

    void version(const std::string& name, bool with_var = true) {
        tree.mkdir("data/Mervoss/Ostrany/" + name + "/etc");
        if (with_var) tree.mkdir("data/Mervoss/Ostrany/" + name + "/var");
    }

    const std::vector<std::string> no_roots;
    temp_tree tree;
    scoped_env files{"ProgramFiles", tree.path("files")};
    scoped_env data{"ProgramData", tree.path("data")};
};

TEST_F(InstallFolders, HighestVersionByTextWinsAndPreReleasesAreIgnored) {
    tree.mkdir("files/Mervoss/Ostrany");
    version("4.9");
    version("4.10");
    version("5.0-beta");
    install::Folders f;
    ASSERT_FALSE(install::NewFolders("ostrany", f));
    EXPECT_EQ(f.BinDir, tree.path("files") + "/Mervoss/Ostrany");
    EXPECT_EQ(f.DataDir, tree.path("data") + "/Mervoss/Ostrany/4.9");
    EXPECT_EQ(f.Product, "ostrany");
    EXPECT_EQ(f.Display, "Ostrany");
}

TEST_F(InstallFolders, DotOfTheVersionPatternIsAnyCharacter) {
    tree.mkdir("files/Mervoss/Ostrany");
    version("4.9");
    version("4x99");
    install::Folders f;
    ASSERT_FALSE(install::NewFolders("", f));
    EXPECT_EQ(f.DataDir, tree.path("data") + "/Mervoss/Ostrany/4x99");
}

TEST_F(InstallFolders, VersionFolderWithoutVarIsRefusedAndNamed) {
    tree.mkdir("files/Mervoss/Ostrany");
    version("4.9", false);
    install::Folders f;
    const auto e = install::NewFolders("ostrany", f);
    ASSERT_TRUE(e);
    EXPECT_NE(e.text().find("4.9"), std::string::npos) << e.text();
    EXPECT_TRUE(f.DataDir.empty() && f.BinDir.empty());
}

TEST_F(InstallFolders, MissingDataRootGivesTheListingError) {
    tree.mkdir("files/Mervoss/Ostrany");
    install::Folders f;
    const auto e = install::NewFolders("ostrany", f);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(), "open " + tree.path("data") + "/Mervoss/Ostrany: no such file or directory");
}

TEST_F(InstallFolders, MissingExecutablesFolderStopsBeforeTheDataFolder) {
    install::Folders f;
    const auto e = install::NewFolders("ostrany", f);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(), "unable to determine the path to bin_dir for ostrany, tried ' " + tree.path("files") +
                            "/Mervoss/Ostrany'");
}

TEST_F(InstallFolders, UnsetRootsMeanOptAndVarOpt) {
    if (std::filesystem::exists("/opt/Mervoss/Ostrany") || std::filesystem::exists("/var/opt/Mervoss/Ostrany"))
        GTEST_SKIP() << "an installation exists here";
    scoped_env no_files{"ProgramFiles", std::nullopt};
    scoped_env no_data{"ProgramData", std::nullopt};
    install::Folders f;
    auto e = install::NewFolders("ostrany", f);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(), "unable to determine the path to bin_dir for ostrany, tried ' /opt/Mervoss/Ostrany'");
    std::string data;
    e = install::chooseDataFolderOstrany(data);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(), "open /var/opt/Mervoss/Ostrany: no such file or directory");
}

TEST_F(InstallFolders, EmptyRootsNameNoFolder) {
    scoped_env no_files{"ProgramFiles", std::string()};
    scoped_env no_data{"ProgramData", std::string()};
    install::Folders f;
    auto e = install::NewFolders("ostrany", f);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(), "unable to determine the path to bin_dir for ostrany: ProgramFiles is empty");
    std::string data;
    e = install::chooseDataFolderOstrany(data);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(), "unable to determine the data folder for ostrany: ProgramData is empty");
}

TEST_F(InstallFolders, DeveloperTreeTakesPrecedence) {
    tree.mkdir("files/Mervoss/Ostrany");
    version("4.9");
    tree.write("dev/build/bin/ostranyd", "");
    tree.mkdir("dev/src.res/opt/ostrany");
    const std::vector<std::string> roots{tree.path("dev")};
    install::testing::set_developer_roots(&roots);
    install::Folders f;
    ASSERT_FALSE(install::NewFolders("ostrany", f));
    EXPECT_EQ(f.BinDir, tree.path("dev") + "/build/bin");
    EXPECT_EQ(f.DataDir, tree.path("dev") + "/src.res/opt/ostrany");
}

TEST_F(InstallFolders, HintsOtherThanTheTwoExactWordsGiveOstrany) {
    tree.mkdir("files/Mervoss/Ostrany");
    version("4.9");
    for (const char* hint : {"ofx", "", "unknown", "Halvane", "PELLARO", "ostrany"}) {
        install::Folders f;
        ASSERT_FALSE(install::NewFolders(hint, f)) << hint;
        EXPECT_EQ(f.Product, "ostrany") << hint;
    }
}

TEST_F(InstallFolders, HalvaneAndPellaroNameWhatWasTried) {
    // Without /opt/halvane on this machine the developer trees are tried after the release folder.
    if (std::filesystem::exists("/opt/halvane/bin") || std::filesystem::exists("/opt/halvane")) GTEST_SKIP() << "/opt/halvane exists here";
    install::Folders f;
    auto e = install::NewFolders("halvane", f);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(), "unable to determine the path to bin_dir for halvane, tried '/opt/halvane/bin '");
    tree.write("dev/build-debug/bin/hvicapd", "");
    tree.mkdir("dev/src.res/opt/halvane");
    const std::vector<std::string> roots{tree.path("dev")};
    install::testing::set_developer_roots(&roots);
    ASSERT_FALSE(install::NewFolders("halvane", f));
    EXPECT_EQ(f.BinDir, tree.path("dev") + "/build-debug/bin");
    EXPECT_EQ(f.DataDir, tree.path("dev") + "/src.res/opt/halvane");
    EXPECT_EQ(f.Display, "Halvane");
    std::string out;
    e = install::chooseDebugBinFolderPellaro(out);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(), "unable to determine the path to bin_dir for pellaro, tried '" + tree.path("dev") +
                            "/build/bin, " + tree.path("dev") + "/build-debug/bin'");
}

}  // namespace
