#include "services/updates/runners/state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json/parse.hpp>

#include <ctime>
#include <filesystem>

#include "services/updates/runners/download.hpp"
#include "services/updates/runners/retriever.hpp"
#include "temp_tree.hpp"
#include "updates/capture_log.hpp"

namespace {

using services_test::read_file;
using services_test::scoped_env;
using services_test::temp_tree;
using updates_test::capture_log;

const std::string hello_md5 = "5D41402ABC4B2A76B9719D911017C592";  // MD5 of "hello"

// A state file for the file whose time lies `hours_ago` in the past.
void write_state(const temp_tree& t, const std::string& rel, const std::string& checksum, double hours_ago) {
    const auto now = utility::time_point::now();
    const auto when = utility::time_point::from_unix(now.seconds - static_cast<std::int64_t>(hours_ago * 3600), 0);
    t.write(rel, R"({"checksum": ")" + checksum + R"(", "when": ")" + utility::format_rfc3339(when) + R"("})");
}

TEST(UpdaterState, SetStateWritesChecksumAndLocalTime) {
    temp_tree t;
    const auto file = t.write("d/list.txt", "hello");
    const auto before = utility::time_point::now();
    runners::SetState(file);
    const auto text = read_file(t.path("d/state.json"));
    const auto j = boost::json::parse(text).as_object();
    ASSERT_EQ(j.size(), 2u) << text;
    EXPECT_EQ(j.at("checksum").as_string(), hello_md5);
    utility::time_point when;
    ASSERT_TRUE(utility::parse_rfc3339(std::string(j.at("when").as_string().c_str()), when)) << text;
    EXPECT_GE(when.seconds, before.seconds);
    EXPECT_LE(when.seconds, before.seconds + 5);
    EXPECT_LT(text.find("\"checksum\""), text.find("\"when\"")) << text;
    struct stat st;
    ASSERT_EQ(::stat(t.path("d/state.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    const auto s = runners::GetState(file);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Checksum, hello_md5);
    EXPECT_EQ(runners::GetStatePath(file), t.path("d/state.json"));
}

TEST(UpdaterState, SetStateOfAMissingFileLeavesTheStateAlone) {
    temp_tree t;
    write_state(t, "d/state.json", hello_md5, 2);
    const auto old = read_file(t.path("d/state.json"));
    runners::SetState(t.path("d/gone.txt"));
    EXPECT_EQ(read_file(t.path("d/state.json")), old);
}

TEST(UpdaterState, StatesThatDoNotMatchTheFileGiveNothing) {
    const struct {
        const char* name;
        std::string state;  // empty: no state file
        bool warned;
    } cases[] = {
        {"no state file", "", false},
        {"hand-edited file", R"({"checksum": "00000000000000000000000000000000", "when": "2020-01-01T00:00:00Z"})", false},
        {"checksum in lower case", R"({"checksum": "5d41402abc4b2a76b9719d911017c592"})", false},
        {"empty checksum", R"({"checksum": "", "when": "2020-01-01T00:00:00Z"})", false},
        {"not JSON", "{\"checksum\": ", true},
        {"time of the wrong type", R"({"checksum": ")" + hello_md5 + R"(", "when": 5})", true},
    };
    for (const auto& c : cases) {
        temp_tree t;
        const auto file = t.write("d/list.txt", "hello");
        if (!c.state.empty()) t.write("d/state.json", c.state);
        capture_log log;
        EXPECT_FALSE(runners::GetState(file)) << c.name;
        EXPECT_TRUE(runners::shouldUpdateH(file, 24)) << c.name;
        const auto lines = log.lines();
        if (c.warned) {
            ASSERT_FALSE(lines.empty()) << c.name;
            EXPECT_EQ(lines[0].rfind("warning: cannot read state file " + t.path("d/state.json") +
                                         ", the data is due for an update: ",
                                     0),
                      0u)
                << lines[0];
        } else {
            EXPECT_TRUE(lines.empty()) << c.name;
        }
    }
    temp_tree t;
    write_state(t, "d/state.json", hello_md5, 1);
    EXPECT_FALSE(runners::GetState(t.path("d/list.txt"))) << "the installed file is missing";
}

TEST(UpdaterState, TheDailyGate) {
    scoped_env tz("TZ", "Europe/Berlin");
    ::tzset();
    const struct {
        double hours_ago;
        bool due;
    } cases[] = {{25, true}, {24.01, true}, {23, false}, {0, false}, {-2, true} /* a clock that was ahead */};
    for (const auto& c : cases) {
        temp_tree t;
        const auto file = t.write("d/list.txt", "hello");
        write_state(t, "d/state.json", hello_md5, c.hours_ago);
        const auto s = runners::GetState(file);
        ASSERT_TRUE(s);
        capture_log log;
        EXPECT_EQ(runners::shouldUpdateH(file, 24), c.due) << c.hours_ago;
        const auto lines = log.lines();
        if (c.due) {
            EXPECT_TRUE(lines.empty()) << c.hours_ago;
        } else {
            EXPECT_EQ(lines, std::vector<std::string>{"less than 24 hour(s) have elapsed since " +
                                                      runners::time_text(s->When) + ", no need to update yet."});
        }
    }
    ::unsetenv("TZ");
    ::tzset();
}

TEST(UpdaterState, TimeTextHasFractionOffsetAndZoneName) {
    scoped_env tz("TZ", "Europe/Berlin");
    ::tzset();
    EXPECT_EQ(runners::time_text(utility::time_point::from_unix(1700000000, 123000000)),
              "2023-11-14 23:13:20.123 +0100 CET");
    EXPECT_EQ(runners::time_text(utility::time_point::from_unix(1690000000, 0)), "2023-07-22 06:26:40 +0200 CEST");
    EXPECT_EQ(runners::time_text(utility::time_point::from_unix(1690000000, 5)),
              "2023-07-22 06:26:40.000000005 +0200 CEST");
}

class AcceptNonEmpty final : public runners::Verifier {
public:
    utility::error Verify(const std::string& format, const std::string& path) const override {
        if (format == "reject" || read_file(path).empty()) return utility::error("refused " + path);
        return {};
    }
};

TEST(UpdaterRetriever, LocalSourceIsCopiedVerifiedAndInstalled) {
    temp_tree t;
    const auto source = t.write("src/list.txt", "hello");
    const auto local = t.path("spool/list.txt");  // its folder is made
    runners::Retriever r(std::make_shared<AcceptNonEmpty>());
    bool replaced = false;
    capture_log log;
    ASSERT_FALSE(r.Retrieve("file://" + source, local, "txt", replaced));
    EXPECT_TRUE(replaced);
    EXPECT_EQ(read_file(local), "hello");
    struct stat a, b;
    ASSERT_EQ(::stat(source.c_str(), &a), 0);
    ASSERT_EQ(::stat(local.c_str(), &b), 0);
    EXPECT_NE(a.st_ino, b.st_ino);
    EXPECT_EQ(b.st_mode & 0777, 0644u);
    ASSERT_EQ(::stat(t.path("spool").c_str(), &b), 0);
    EXPECT_EQ(b.st_mode & 0777, 0755u);
    ASSERT_TRUE(runners::GetState(local));
    const auto lines = log.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "folder '" + t.path("spool") + "' does note exist, creating ...");
    EXPECT_EQ(lines.back(), "renaming " + local + ".temp -> " + local);

    // Within the day nothing is fetched, even when the source changed.
    t.write("src/list.txt", "changed");
    ASSERT_FALSE(r.Retrieve("file://" + source, local, "txt", replaced));
    EXPECT_FALSE(replaced);
    EXPECT_EQ(read_file(local), "hello");
}

TEST(UpdaterRetriever, FailedVerificationLeavesInstalledFileAndStateAndRemovesTheDownload) {
    temp_tree t;
    const auto local = t.write("spool/list.txt", "hello");
    write_state(t, "spool/state.json", hello_md5, 30);
    const auto state = read_file(t.path("spool/state.json"));
    const auto source = t.write("src/list.txt", "new content");
    runners::Retriever r(std::make_shared<AcceptNonEmpty>());
    bool replaced = true;
    bool refused = false;
    EXPECT_EQ(r.Retrieve("file://" + source, local, "reject", replaced, nullptr, &refused).text(),
              "refused " + local + ".temp");
    EXPECT_FALSE(replaced);
    EXPECT_TRUE(refused);
    EXPECT_EQ(read_file(local), "hello");
    EXPECT_EQ(read_file(t.path("spool/state.json")), state);
    // A refused file never lies beside the list as if it were one.
    EXPECT_FALSE(std::filesystem::exists(local + ".temp"));
}

TEST(UpdaterRetriever, SameContentRenewsTheTimeOnly) {
    temp_tree t;
    const auto local = t.write("spool/list.txt", "hello");
    write_state(t, "spool/state.json", hello_md5, 25);
    const auto old = runners::GetState(local);
    const auto source = t.write("src/list.txt", "hello");
    runners::Retriever r(std::make_shared<AcceptNonEmpty>());
    bool replaced = true;
    capture_log log;
    ASSERT_FALSE(r.Retrieve("file://" + source, local, "txt", replaced));
    EXPECT_FALSE(replaced);
    const auto lines = log.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "checksum of the downloaded file is the same as checksum of existing file (" + hello_md5 +
                                "), no need to update.");
    const auto renewed = runners::GetState(local);
    ASSERT_TRUE(renewed);
    EXPECT_GT(renewed->When.seconds, old->When.seconds + 24 * 3600);
}

TEST(UpdaterDownloader, LocalSourceIntoItselfIsRefused) {
    temp_tree t;
    const auto path = t.write("a.txt", "x");
    EXPECT_EQ(runners::Downloader().Download("file://" + path, path).text(),
              "cannot copy local file " + path + " into itself: " + path);
}

TEST(UpdaterDownloader, InvalidAndUnreachableUrlsAreErrorsWithoutSecrets) {
    temp_tree t;
    const auto path = t.path("out");
    for (const char* url : {"http://user:secret@127.0.0.1:1/x?token=topsecret", "ht tp://user:secret@[::1/?token=topsecret"}) {
        capture_log log;
        const auto e = runners::Client().Download(url, path);
        ASSERT_TRUE(e) << url;
        EXPECT_EQ(e.text().find("secret"), std::string::npos) << e.text();
        for (const auto& l : log.lines()) EXPECT_EQ(l.find("secret"), std::string::npos) << l;
        EXPECT_TRUE(read_file(path).empty());
    }
}

}  // namespace
