// The lookup service's configuration, list choice and answer bodies.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "services/gsb/gsb/gsb.hpp"

namespace {

class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("lookoutd-test-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        ::unsetenv("MERVOSS_TESMARQ_LOOKOUTD_APIKEY");
        ::unsetenv("MERVOSS_TESMARQ_LOOKOUTD_ADDR");
    }
    void TearDown() override {
        std::filesystem::remove_all(dir_);
        ::unsetenv("MERVOSS_TESMARQ_LOOKOUTD_APIKEY");
        ::unsetenv("MERVOSS_TESMARQ_LOOKOUTD_ADDR");
    }
    std::string write(const std::string& text) {
        const auto p = (dir_ / "lookoutd.json").string();
        std::ofstream(p) << text;
        return p;
    }
    std::filesystem::path dir_;
};

TEST_F(ConfigTest, ReadsEveryKeyWithoutRegardToCaseAndSetsTheFolders) {
    gsb::Config c;
    const auto path = write(R"({"API_KEY":"k","daemon_addr":"127.0.0.2","Daemon_Port":8081,"helper_verbose":true,
        "check_malware":true,"check_social":false,"check_unwanted_soft":true,"cache_clean":300,"other":[1]})");
    ASSERT_FALSE(gsb::NewConfig("/b", "/d", "ostrany", "Ostrany", path, c));
    EXPECT_EQ(c.APIKey, "k");
    EXPECT_EQ(c.DaemonAddr, "127.0.0.2");
    EXPECT_EQ(c.DaemonPort, 8081);
    EXPECT_TRUE(c.Verbose);
    EXPECT_TRUE(c.CheckMalware);
    EXPECT_FALSE(c.CheckSocial);
    EXPECT_TRUE(c.CheckUnwantedSoft);
    EXPECT_EQ(c.CacheClean, 300);
    EXPECT_EQ(c.VarDir, "/d/var");
    EXPECT_EQ(c.LogDir, "/d/var/log");
    EXPECT_EQ(c.ConfigFile, path);
}

TEST_F(ConfigTest, EnvironmentOverridesAreTrimmedAndOnlyANonEmptyValueCounts) {
    const auto path = write(R"({"api_key":"file-key","daemon_addr":"127.0.0.2"})");
    struct row {
        const char* key;
        const char* addr;
        std::string want_key, want_addr;
    } rows[] = {
        {nullptr, nullptr, "file-key", "127.0.0.2"},
        {"  env-key\t", " 127.0.0.3 ", "env-key", "127.0.0.3"},
        {"", "", "file-key", "127.0.0.2"},
    };
    for (const auto& r : rows) {
        if (r.key) ::setenv("MERVOSS_TESMARQ_LOOKOUTD_APIKEY", r.key, 1);
        if (r.addr) ::setenv("MERVOSS_TESMARQ_LOOKOUTD_ADDR", r.addr, 1);
        gsb::Config c;
        ASSERT_FALSE(gsb::NewConfig("/b", "/d", "ostrany", "Ostrany", path, c));
        EXPECT_EQ(c.APIKey, r.want_key);
        EXPECT_EQ(c.DaemonAddr, r.want_addr);
    }
}

TEST_F(ConfigTest, AKeyOfTheWrongTypeOrAMissingFileIsAnErrorWithTheRecordStillFilled) {
    gsb::Config c;
    EXPECT_TRUE(gsb::NewConfig("/b", "/d", "ostrany", "Ostrany", write(R"({"daemon_port":"8080"})"), c));
    EXPECT_EQ(c.VarDir, "/d/var");
    ::setenv("MERVOSS_TESMARQ_LOOKOUTD_APIKEY", "k", 1);
    auto e = gsb::NewConfig("/b", "/d", "ostrany", "Ostrany", (dir_ / "absent.json").string(), c);
    ASSERT_TRUE(e);
    EXPECT_NE(e.text().find("no such file or directory"), std::string::npos) << e.text();
    EXPECT_EQ(c.APIKey, "k");
}

TEST(ThreatLists, FollowTheThreeKeysInTheirFixedOrder) {
    using L = std::vector<gsb::v4::list_descriptor>;
    gsb::Config c;
    EXPECT_EQ(gsb::ThreatLists(c), L{});
    c.CheckSocial = true;
    EXPECT_EQ(gsb::ThreatLists(c), (L{{2, 6, 1}}));
    c.CheckMalware = c.CheckUnwantedSoft = true;
    EXPECT_EQ(gsb::ThreatLists(c), (L{{1, 6, 1}, {2, 6, 1}, {3, 6, 1}}));
}

TEST(BrowserSettings, CarryTheClientNameVersionKeyAndDatabaseFile) {
    build::Build b = build::ConstructBuild("4.9.0.D0DA-amd64-linux-debian");
    gsb::Config c;
    c.APIKey = "k";
    c.VarDir = "/d/var";
    const auto s = gsb::BrowserSettings(b, c);
    EXPECT_EQ(s.client_id, "mervoss-halvane-hvlookoutd");
    EXPECT_EQ(s.client_version, "4.9.0.D0DA");
    EXPECT_EQ(s.api_key, "k");
    EXPECT_TRUE(s.lists.empty());
    EXPECT_EQ(s.database_path, "/d/var/spool/safe_browsing/safe_browsing.db4");
}

TEST(Answers, CheckAnswerIsCompactWithTheThreeEscapesAndALineFeed) {
    struct row {
        std::string url, want;
    } rows[] = {
        {"http://a.test/?x=1&y=<2>", R"({"safe":true,"url":"http://a.test/?x=1\u0026y=\u003c2\u003e","threats":[]})"},
        {"", R"({"safe":true,"url":"","threats":[]})"},
        {"http://b.test/caf\xc3\xa9/\xe2\x82\xac", "{\"safe\":true,\"url\":\"http://b.test/caf\xc3\xa9/\xe2\x82\xac\",\"threats\":[]}"},
        {std::string("http://c.test/\"q\\\t\n\x01\x1f\0", 22), R"({"safe":true,"url":"http://c.test/\"q\\\t\n\u0001\u001f\u0000","threats":[]})"},
    };
    for (const auto& r : rows) EXPECT_EQ(gsb::CheckAnswer(r.url, {}), r.want + "\n") << r.url;

    std::vector<gsb::v4::match> m = {{"evil.test/", {1, 6, 1}}, {"evil.test/a&b", {2, 6, 1}}};
    EXPECT_EQ(gsb::CheckAnswer("http://evil.test/a&b", m),
              R"({"safe":false,"url":"http://evil.test/a\u0026b","threats":[)"
              R"({"pattern":"evil.test/","threat_type":1,"platform_type":6,"threat_entry_type":1},)"
              R"({"pattern":"evil.test/a\u0026b","threat_type":2,"platform_type":6,"threat_entry_type":1}]})"
              "\n");
}

TEST(Answers, StatusAnswerKeepsItsKeyOrderAndHasNoLineFeed) {
    EXPECT_EQ(gsb::StatusAnswer({}),
              R"({"Stats":{"QueriesByDatabase":0,"QueriesByCache":0,"QueriesByAPI":0,"QueriesFail":0,)"
              R"("DatabaseUpdateLag":0},"Error":""})");
    gsb::v4::status s{1, 2, 3, 4, 5000000000, "database <stale> & old"};
    EXPECT_EQ(gsb::StatusAnswer(s),
              R"({"Stats":{"QueriesByDatabase":1,"QueriesByCache":2,"QueriesByAPI":3,"QueriesFail":4,)"
              R"("DatabaseUpdateLag":5000000000},"Error":"database \u003cstale\u003e \u0026 old"})");
}

TEST(NewServer, APortThatCannotBeListenedOnIsAnError) {
    gsb::Checker checker(gsb::Config{}, nullptr);
    std::unique_ptr<gsb::Server> s;
    EXPECT_TRUE(gsb::NewServer("", 0, checker, s));
    EXPECT_TRUE(gsb::NewServer("127.0.0.1", 70000, checker, s));
    // A port in use, then the same port once it is free: the empty address is the loopback one.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    const int port = ntohs(a.sin_port);
    EXPECT_TRUE(gsb::NewServer("", port, checker, s));
    ::close(fd);
    ASSERT_FALSE(gsb::NewServer("", port, checker, s));
    EXPECT_EQ(s->Port(), port);
    s->Shutdown();
}

}  // namespace
