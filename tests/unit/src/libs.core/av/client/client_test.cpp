#include "libs.core/av/client/client.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include "tests/unit/support/temp_dir.hpp"

namespace {

struct temp_folder {
    temp_folder() {
        char tmpl[] = "/tmp/ostrany-av-XXXXXX";
        path = ostrany::test::made_temp_folder(tmpl);
    }
    ~temp_folder() { std::filesystem::remove_all(path); }
    std::string path;
};

std::string error_of(const flt::cfg::av_engine& config) {
    try {
        av::client_factory::construct(config);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(AvClientFactory, TheTemporaryFolderMustBeAFolder) {
    temp_folder t;
    const auto file = t.path + "/file";
    std::ofstream(file) << "x";
    struct case_ {
        std::string temp;
        std::string error;
    };
    for (const auto& c : std::vector<case_>{
             {t.path, ""},
             {t.path + "/missing", "av::client - path to temp folder is not valid " + t.path + "/missing"},
             {file, "av::client - path to temp folder is not valid " + file},
             {file + "/below", "av::client - path to temp folder is not valid " + file + "/below"},
             {"", "av::client - path to temp folder is not valid "},
         }) {
        flt::cfg::av_engine config;
        config.mode = 1;
        config.temp_folder = c.temp;
        config.socket_folder = t.path;
        EXPECT_EQ(error_of(config), c.error) << c.temp;
    }
}

TEST(AvClient, NamesAreNeverSentAndAStoppedServiceFailsOpen) {
    temp_folder t;
    flt::cfg::av_engine config{t.path, 1, t.path};
    const auto client = av::client_factory::construct(config);
    for (const auto& r : {client->scan_mem("x"), client->scan_file("/etc/passwd")}) {
        EXPECT_TRUE(r.safe);
        EXPECT_EQ(r.reason, "");
    }
    const std::string body = "body";
    const auto r = client->scan_buf(body.data(), body.size());
    EXPECT_TRUE(r.safe);
    EXPECT_EQ(r.reason, "rpc scan error: 1722");
}
