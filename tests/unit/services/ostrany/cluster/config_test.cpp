// etc/cluster.json, the records made from it and the choice of the log level.
#include "services/ostrany/cluster/config.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "cluster_fixture.hpp"

namespace {

using cluster::common::level;

TEST(ClusterLogLevel, DefaultLevelIsAScanOfTheText) {
    const std::string long_line(64 * 1024, ' ');
    const std::pair<std::string, std::string> cases[] = {
        {"", "info"},
        {R"({"Settings": {"verbose_log": true}})", "debug"},
        {"{\n  \"Settings\": {\n    \"verbose_log\": false\n  }\n}", "info"},
        // The "true" of another member on the same line counts.
        {R"({"Settings": {"verbose_log": false, "other": true}})", "debug"},
        // A "true" before the key does not, nor one on the next line.
        {"{\"other\": true, \"verbose_log\": false,\n \"x\": true}", "info"},
        // The key without its quotes is not the key; the key in any object is.
        {"verbose_log: true", "info"},
        {R"({"Client": {"verbose_log": "true"}})", "debug"},
        // Passed-over lines before a qualifying one.
        {"\"verbose_log\": false\n\"verbose_log\": 1, \"a\": true\n", "debug"},
        // A line of 64 KiB ends the reading.
        {long_line + "\n\"verbose_log\": true\n", "info"},
        {std::string(64 * 1024 - 1, ' ') + "\n\"verbose_log\": true\n", "debug"},
    };
    for (const auto& [text, word] : cases) {
        std::istringstream in(text);
        EXPECT_EQ(cluster::default_level_word(in), word) << text.substr(0, 80);
    }
}

TEST(ClusterLogLevel, LevelWords) {
    const std::pair<const char*, level> cases[] = {
        {"info", level::info},   {"warning", level::warning}, {"debug", level::debug}, {"trace", level::trace},
        {"error", level::info},  {"fatal", level::info},      {"DEBUG", level::info},  {"", level::info},
    };
    for (const auto& [word, l] : cases) EXPECT_EQ(cluster::level_from_word(word), l) << word;
}

TEST(ClusterConfig, RecordsTakeTheFoldersAndTheSharedMode) {
    cluster_test::installation inst;
    inst.write_etc("cluster.json", R"({
        "client": {"ENABLED": true, "sync_interval": 3, "sync_logs": true, "log_sync_interval": 61,
                   "server_address": "master.test", "server_port": 8443, "Version": "v7", "unknown": [1]},
        "Server": {"enabled": true, "listen_address": "127.0.0.1", "listen_port": 9443},
        "Settings": {"sync_mode": 3, "verbose_log": true},
        "Other": 1
    })");
    cluster::Config c;
    auto e = cluster::NewConfig("ostrany", c);
    ASSERT_FALSE(e) << e.text();
    EXPECT_TRUE(c.Client.Enabled);
    EXPECT_EQ(c.Client.SyncInterval, 3);  // raised to 5 only by the node
    EXPECT_TRUE(c.Client.SyncLogs);
    EXPECT_EQ(c.Client.LogSyncInterval, 61);
    EXPECT_EQ(c.Client.ServerAddress, "master.test");
    EXPECT_EQ(c.Client.ServerPort, 8443);
    EXPECT_EQ(c.Client.Version, "v7");
    EXPECT_EQ(c.Client.SyncMode, 3);
    EXPECT_EQ(c.Client.Folders.DataDir, inst.data_dir());
    EXPECT_EQ(c.Client.Folders.Product, "ostrany");
    EXPECT_TRUE(c.Server.Enabled);
    EXPECT_EQ(c.Server.ListenAddr, "127.0.0.1");
    EXPECT_EQ(c.Server.ListenPort, 9443);
    EXPECT_EQ(c.Server.SyncMode, 3);
    EXPECT_EQ(c.Server.Folders.DataDir, inst.data_dir());

    cluster::Settings s;
    ASSERT_FALSE(cluster::NewSettings("ostrany", s));
    EXPECT_EQ(s.SyncMode, 3);
    EXPECT_TRUE(s.VerboseLog);
}

TEST(ClusterConfig, MissingMembersStayAtZero) {
    cluster_test::installation inst;
    inst.write_etc("cluster.json", "{}");
    cluster::Config c;
    ASSERT_FALSE(cluster::NewConfig("ostrany", c));
    EXPECT_FALSE(c.Client.Enabled);
    EXPECT_FALSE(c.Server.Enabled);
    EXPECT_EQ(c.Client.SyncInterval, 0);
    EXPECT_EQ(c.Client.Version, "");
    EXPECT_EQ(c.Server.SyncMode, 0);
}

TEST(ClusterConfig, FailuresOfTheFile) {
    cluster_test::installation inst;
    cluster::Config c;
    auto e = cluster::NewConfig("ostrany", c);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(), "open " + inst.data_dir() + "/etc/cluster.json: no such file or directory");

    const std::pair<const char*, const char*> cases[] = {
        {R"({"Settings": {"sync_mode": "2"}})", "json: cannot unmarshal string into field Settings.sync_mode"},
        {R"({"Server": {"listen_port": "80"}})", "json: cannot unmarshal string into field Server.listen_port"},
        {R"({"Client": {"enabled": 1}})", "json: cannot unmarshal number into field Client.enabled"},
        {R"({"Client": [] })", "json: cannot unmarshal array into field Client"},
    };
    for (const auto& [text, start] : cases) {
        inst.write_etc("cluster.json", text);
        e = cluster::NewConfig("ostrany", c);
        ASSERT_TRUE(e) << text;
        EXPECT_EQ(e.text().rfind(start, 0), 0u) << e.text();
    }
    inst.write_etc("cluster.json", "{\"Client\": ");
    EXPECT_TRUE(cluster::NewConfig("ostrany", c));
}

}  // namespace
