// The node's cycle steps on real files and real child programs: the stamp comparison, the upload
// rule, the excerpt cut, the deploy with its rollback, the outside check, the restart through a
// stand-in systemctl, the unzip of hostile archives made with Python's zipfile, and a master that
// accepts and never answers.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>

#include <cstring>
#include <filesystem>
#include <map>

#include "cluster_fixture.hpp"
#include "services/ostrany/cluster/client/conf_sync.hpp"
#include "services/ostrany/cluster/client/deployer.hpp"
#include "services/ostrany/cluster/client/http_client.hpp"
#include "services/ostrany/cluster/client/logs_sync.hpp"
#include "services/ostrany/cluster/common/log.hpp"
#include "services/ostrany/cluster/server/server.hpp"

namespace {

namespace client = cluster::client;
namespace fs = std::filesystem;
using cluster_test::run;
using services_test::read_file;
using services_test::temp_tree;

// Every entry below the folder: relative path → content ("<dir>" for folders, "-> x" for links).
std::map<std::string, std::string> snapshot(const std::string& root) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const auto rel = fs::relative(it->path(), root).string();
        if (it->is_symlink()) out[rel] = "-> " + fs::read_symlink(it->path()).string();
        else if (it->is_directory()) out[rel] = "<dir>";
        else out[rel] = read_file(it->path().string());
    }
    return out;
}

std::string write_script(const temp_tree& t, const std::string& rel, const std::string& body) {
    const auto path = t.write(rel, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
}

// -- Refresher

TEST(Refresher, ComparesStampsAndRefusesAnArchiveWithoutOne) {
    const char* none = nullptr;
    struct row {
        const char* ours;
        const char* theirs;
        client::Refresher::result want;
    } rows[] = {
        {R"({"timestamp": 100, "version": 1})", R"({"timestamp": 100, "version": 9})", client::Refresher::same},
        {R"({"timestamp": 200})", R"({"timestamp": 100})", client::Refresher::older},
        {R"({"timestamp": 100})", R"({"timestamp": 200})", client::Refresher::newer},
        {none, R"({"timestamp": 1})", client::Refresher::newer},          // a node without a stamp deploys
        {"not json", R"({"timestamp": 1})", client::Refresher::newer},
        {R"({"timestamp": 1})", none, client::Refresher::unreadable},      // the archive holds none
        {none, none, client::Refresher::unreadable},
        {R"({"timestamp": 1})", "{\"timestamp\": ", client::Refresher::unreadable},
        {R"({"timestamp": 1})", R"({"timestamp": "1"})", client::Refresher::unreadable},
    };
    for (const auto& r : rows) {
        temp_tree t;
        t.mkdir("data/etc");
        t.mkdir("unpacked");
        if (r.ours) t.write("data/etc/config.json", r.ours);
        if (r.theirs) t.write("unpacked/config.json", r.theirs);
        client::Config c;
        c.Folders.DataDir = t.path("data");
        EXPECT_EQ(client::Refresher(c).Check(t.path("unpacked")), r.want)
            << (r.ours ? r.ours : "-") << " / " << (r.theirs ? r.theirs : "-");
    }
    // A folder in the stamp's place is no stamp.
    temp_tree t;
    t.mkdir("data/etc");
    t.write("data/etc/config.json", R"({"timestamp": 1})");
    t.mkdir("unpacked/config.json");
    client::Config c;
    c.Folders.DataDir = t.path("data");
    EXPECT_EQ(client::Refresher(c).Check(t.path("unpacked")), client::Refresher::unreadable);
}

// -- the upload rule and its exclusions

TEST(LogUpload, ExcludedNames) {
    const std::string today = client::GetTodayLogName();
    EXPECT_EQ(today.size(), std::string("2026-01-01.access.log").size());
    for (const auto& [name, excluded] : std::vector<std::pair<std::string, bool>>{
             {"access.log", true}, {"cache.log", true}, {today, true}, {"2026-01-01.access.log", false},
             {"other.log", false}, {"Cache.log", false}, {"access.log.1", false}}) {
        EXPECT_EQ(client::excluded_from_upload(name, today), excluded) << name;
    }
}

TEST(LogUpload, NameSizeAndDigestDecide) {
    using cluster::common::LogFile;
    const LogFile local{"a.log", "10", ""};
    struct row {
        std::vector<LogFile> remote;
        std::string local_digest;
        bool upload;
        int digest_asked;
    } rows[] = {
        {{}, "D1", true, 0},
        {{{".", "0", ""}}, "D1", true, 0},
        {{{"b.log", "10", "D1"}}, "D1", true, 0},
        {{{"a.log", "11", "D1"}}, "D1", true, 0},
        {{{"a.log", "10", ""}}, "D1", false, 0},     // a master that gives no digest: name and size decide
        {{{"a.log", "10", "D1"}}, "D1", false, 1},
        {{{"a.log", "10", "D1"}}, "D2", true, 1},    // edited at the same size
        {{{"a.log", "10", "D1"}}, "", true, 1},      // unreadable here: sent again
    };
    for (const auto& r : rows) {
        int asked = 0;
        const bool got = client::needs_upload(local, r.remote, [&] {
            ++asked;
            return r.local_digest;
        });
        EXPECT_EQ(got, r.upload) << r.remote.size() << " " << r.local_digest;
        EXPECT_EQ(asked, r.digest_asked);
    }
}

TEST(LogUpload, DigestCacheFollowsSizeAndModificationTime) {
    temp_tree t;
    const auto path = t.write("x.log", "abc");
    client::DigestCache cache;
    EXPECT_EQ(cache.Digest(path), "900150983CD24FB0D6963F7D28E17F72");
    // The same size and time: the cached digest, even though the bytes changed behind its back.
    struct stat st;
    ::stat(path.c_str(), &st);
    t.write("x.log", "xyz");
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    EXPECT_EQ(cache.Digest(path), "900150983CD24FB0D6963F7D28E17F72");
    // Another modification time: computed again.
    const timespec later[2] = {st.st_atim, {st.st_mtim.tv_sec + 5, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), later, 0);
    EXPECT_EQ(cache.Digest(path), "D16FB36F0911F878998C136191AF705E");
    EXPECT_EQ(cache.Digest(t.path("missing")), "");
}

// -- the excerpt

TEST(Excerpt, CutToWholeLines) {
    struct row {
        std::string window;
        std::int64_t offset;
        const char* want;  // nullptr: the error
    } rows[] = {
        {"first\nsecond\nthird\n", 0, "first\nsecond\nthird"},   // window at 0 keeps the first line
        {"tial\nsecond\nthird\n", 10, "second\nthird"},            // window past 0 drops the partial one
        {"first\nsecond\npart", 0, "first\nsecond"},               // an incomplete last line is dropped
        {"tial\nsecond\npart", 10, "second"},
        {"only\n", 0, "only"},                                     // one final line feed
        {"only\n", 3, ""},
        {"no line feed", 0, nullptr},
        {"no line feed", 4, nullptr},
        {"", 0, nullptr},
    };
    for (const auto& r : rows) {
        std::string out;
        const auto e = client::cut_excerpt(r.window, r.offset, out);
        if (!r.want) {
            ASSERT_TRUE(e) << r.window;
            EXPECT_EQ(e.text(), "Last " + std::to_string(r.window.size()) + " bytes of access log does not contain a line");
        } else {
            ASSERT_FALSE(e) << e.text();
            EXPECT_EQ(out, r.want) << r.window << " @" << r.offset;
        }
    }
}

TEST(Excerpt, ReadsTheLastWindowOfALargeLog) {
    temp_tree t;
    std::string log;
    for (int i = 0; log.size() < 1500000; ++i) log += "{\"line\": " + std::to_string(i) + "}\r\n";
    log += "{\"partial";
    t.write("today.log", log);
    client::RealTimeGenerator g{client::Config{}};
    ASSERT_FALSE(g.Generate(t.path("today.log"), t.path("realtime.log")));
    const std::string excerpt = read_file(t.path("realtime.log"));
    const std::string window = log.substr(log.size() - 1200000);
    const std::string want = window.substr(window.find('\n') + 1, window.rfind('\n') - window.find('\n') - 1);
    EXPECT_EQ(excerpt, want);
    EXPECT_EQ(excerpt.front(), '{');
    EXPECT_EQ(excerpt.back(), '\r');

    t.write("flat.log", std::string(1300000, 'x'));
    const auto e = g.Generate(t.path("flat.log"), t.path("realtime.log"));
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(), "Last 1200000 bytes of access log does not contain a line");
    EXPECT_TRUE(g.Generate(t.path("missing.log"), t.path("realtime.log")));
}

// -- the deploy

// An unpacked archive and an etc folder that already went through one deploy.
struct deploy_fixture {
    temp_tree t;
    std::string source, etc;
    explicit deploy_fixture(const std::string& source_root = "") {
        source = source_root.empty() ? t.mkdir("unpacked") : source_root;
        etc = t.mkdir("etc");
        for (const auto& [rel, text] : std::vector<std::pair<std::string, std::string>>{
                 {"templates/block.html", "old page"}, {"templates.bak/block.html", "older page"},
                 {"av/av.json", "old av"}, {"traffic/traffic.json", "old traffic"},
                 {"policies.json", "old policies"}, {"policies.json.bak", "older policies"},
                 {"config.json", R"({"timestamp": 1})"}, {"cluster.json", "ours alone"},
                 {"myca.pem", "our authority"}}) {
            t.write("etc/" + rel, text);
        }
        write_source("templates/block.html", "new page");
        write_source("templates/sub/deep.html", "deep");
        write_source("av/av.json", "new av");
        write_source("traffic/traffic.json", "new traffic");
        write_source("policies.json", "new policies");
        write_source("network.json", "new network");
        write_source("config.json", R"({"timestamp": 2})");
        write_source("cluster.json", "theirs");
        write_source("myca.pem", "their authority");
        write_source("unknown.json", "not deployed");
    }
    void write_source(const std::string& rel, const std::string& text) const {
        fs::create_directories(fs::path(source + "/" + rel).parent_path());
        std::ofstream(source + "/" + rel, std::ios::binary) << text;
    }
};

TEST(Deployer, MovesTheListedItemsWithConfigJsonLast) {
    deploy_fixture f;
    cluster::common::set_level(cluster::common::level::debug);
    testing::internal::CaptureStderr();
    const auto e = client::Deployer().Deploy(f.source, f.etc);
    const std::string log = testing::internal::GetCapturedStderr();
    cluster::common::set_level(cluster::common::level::info);
    ASSERT_FALSE(e) << e.text();
    const auto now = snapshot(f.etc);
    EXPECT_EQ(now.at("templates/block.html"), "new page");
    EXPECT_EQ(now.at("templates/sub/deep.html"), "deep");
    EXPECT_EQ(now.at("templates.bak/block.html"), "old page");
    EXPECT_EQ(now.at("av.bak/av.json"), "old av");
    EXPECT_EQ(now.at("policies.json"), "new policies");
    EXPECT_EQ(now.at("policies.json.bak"), "old policies");
    EXPECT_EQ(now.at("config.json.bak"), R"({"timestamp": 1})");
    EXPECT_EQ(now.at("network.json"), "new network");
    EXPECT_EQ(now.count("network.json.bak"), 0u);
    EXPECT_EQ(now.at("cluster.json"), "ours alone");
    EXPECT_EQ(now.at("myca.pem"), "our authority");
    EXPECT_EQ(now.count("unknown.json"), 0u);
    for (const auto& [rel, _] : now) EXPECT_EQ(rel.find(".old"), std::string::npos) << rel;
    // The order of the moves, from the log.
    std::vector<std::string> moved;
    std::istringstream lines(log);
    for (std::string l; std::getline(lines, l);) {
        const auto at = l.find("uccessfully deployed ");
        if (at == std::string::npos) continue;
        const auto from = l.find('\'', at) + 1;
        moved.push_back(fs::path(l.substr(from, l.find('\'', from) - from)).filename().string());
    }
    EXPECT_EQ(moved, (std::vector<std::string>{"templates", "av", "traffic", "network.json", "policies.json",
                                               "config.json"}));
    EXPECT_NE(log.find("source file '" + f.source + "/adblock.json' does not exist, cannot deploy to '" + f.etc +
                       "/adblock.json', skipping..."), std::string::npos);
}

TEST(Deployer, AFailedDeployLeavesTheTargetAsItWas) {
    // No av folder: templates was moved already and is moved back.
    {
        deploy_fixture f;
        fs::remove_all(f.source + "/av");
        const auto before = snapshot(f.etc);
        const auto e = client::Deployer().Deploy(f.source, f.etc);
        ASSERT_TRUE(e);
        EXPECT_EQ(e.text().rfind("Cannot deploy folder '" + f.source + "/av' into '" + f.etc + "/av', error stat " +
                                 f.source + "/av: no such file or directory", 0), 0u) << e.text();
        EXPECT_EQ(snapshot(f.etc), before);
    }
    // No config.json: nothing is moved at all.
    {
        deploy_fixture f;
        fs::remove(f.source + "/config.json");
        const auto before = snapshot(f.etc);
        const auto source_before = snapshot(f.source);
        EXPECT_TRUE(client::Deployer().Deploy(f.source, f.etc));
        EXPECT_EQ(snapshot(f.etc), before);
        EXPECT_EQ(snapshot(f.source), source_before);
    }
}

bool other_file_system(const std::string& a, const std::string& b) {
    struct stat x, y;
    return ::stat(a.c_str(), &x) == 0 && ::stat(b.c_str(), &y) == 0 && x.st_dev != y.st_dev;
}

TEST(Deployer, AcrossFileSystemsCopiesBesideTheTargetAndRollsBackFiles) {
    if (!other_file_system("/dev/shm", fs::temp_directory_path().string()))
        GTEST_SKIP() << "needs /dev/shm on a file system of its own";
    char tmpl[] = "/dev/shm/ostrany-deploy-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string shm = tmpl;
    struct cleanup {
        std::string p;
        ~cleanup() { fs::remove_all(p); }
    } clean{shm};
    {
        deploy_fixture f(shm + "/a");
        const auto e = client::Deployer().Deploy(f.source, f.etc);
        ASSERT_FALSE(e) << e.text();
        EXPECT_EQ(read_file(f.etc + "/templates/sub/deep.html"), "deep");
        EXPECT_EQ(read_file(f.etc + "/config.json"), R"({"timestamp": 2})");
        EXPECT_FALSE(fs::exists(f.etc + "/templates.tmp"));
    }
    {
        // A file that can't be copied, after the folders and before config.json: all moved back.
        deploy_fixture f(shm + "/b");
        ASSERT_EQ(::mkfifo((f.source + "/updater.json").c_str(), 0644), 0);
        f.t.write("etc/updater.json", "old updater");
        const auto before = snapshot(f.etc);
        const auto e = client::Deployer().Deploy(f.source, f.etc);
        ASSERT_TRUE(e);
        EXPECT_EQ(e.text().rfind("cannot deploy file '" + f.source + "/updater.json' into '" + f.etc + "/updater.json'", 0),
                  0u) << e.text();
        EXPECT_EQ(snapshot(f.etc), before);
    }
}

// -- the unzip of hostile archives

// Writes a zip with Python's zipfile: entries of (name, content, unix mode).
void make_zip(const std::string& path, const std::string& entries_python) {
    const std::string script =
        "import sys, zipfile\n"
        "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
        "    for name, data, mode in " + entries_python + ":\n"
        "        info = zipfile.ZipInfo(name)\n"
        "        info.create_system = 3\n"
        "        info.external_attr = mode << 16\n"
        "        z.writestr(info, data)\n";
    run({"python3", "-c", script, path});
}

TEST(Unpacker, RefusesHostileArchivesAndWritesNothingOutside) {
    struct row {
        const char* entries;
        const char* error;  // nullptr: unpacks
    } rows[] = {
        {"[('config.json', '{}', 0o100644), ('templates/a.html', 'a', 0o100644)]", nullptr},
        {"[('../evil', 'x', 0o100644)]", "lies outside the target folder"},
        {"[('templates/../../evil', 'x', 0o100644)]", "lies outside the target folder"},
        {"[('/tmp/evil', 'x', 0o100644)]", "has an absolute name"},
        {"[('link', '/etc/passwd', 0o120777)]", "is a symbolic link"},
        {"[('dev', '', 0o020644)]", "is a device or special file"},
        {"[('f%d' % i, '', 0o100644) for i in range(10001)]", "holds 10001 entries, more than the 10000 allowed"},
    };
    for (const auto& r : rows) {
        temp_tree t;
        make_zip(t.path("a.zip"), r.entries);
        const auto e = client::Unpacker().Unpack(t.path("a.zip"), t.path("out/unpacked"));
        if (r.error) {
            ASSERT_TRUE(e) << r.entries;
            EXPECT_NE(e.text().find(r.error), std::string::npos) << e.text();
        } else {
            ASSERT_FALSE(e) << e.text();
            EXPECT_EQ(read_file(t.path("out/unpacked/templates/a.html")), "a");
        }
        EXPECT_FALSE(fs::exists(t.path("out/evil")));
        EXPECT_FALSE(fs::exists(t.path("evil")));
    }
}

TEST(Unpacker, ModesAreReducedTo0644Or0755) {
    temp_tree t;
    make_zip(t.path("a.zip"), "[('suid', '#!/bin/sh', 0o104755), ('sgid', 'x', 0o102644), ('open', 'x', 0o100666), "
                              "('dir/', '', 0o040777), ('dir/f', 'x', 0o100600)]");
    ASSERT_FALSE(client::Unpacker().Unpack(t.path("a.zip"), t.path("u")));
    const auto mode = [&](const char* rel) {
        struct stat st;
        ::stat(t.path(std::string("u/") + rel).c_str(), &st);
        return st.st_mode & 07777;
    };
    EXPECT_EQ(mode("suid"), 0755u);
    EXPECT_EQ(mode("sgid"), 0644u);
    EXPECT_EQ(mode("open"), 0644u);
    EXPECT_EQ(mode("dir/f"), 0644u);
}

// -- the outside check

class VerifierTest : public ::testing::Test {
protected:
    void SetUp() override { t_.mkdir("bin"); }
    utility::error verify(const std::string& script) {
        write_script(t_, "bin/config", "echo \"$@\" > \"$(dirname \"$0\")/args\"\n" + script);
        client::Config c;
        c.Folders.BinDir = t_.path("bin");
        return client::Verifier(c).Verify("/some/folder");
    }
    temp_tree t_;
};

TEST_F(VerifierTest, ReadsTheAnswerOfConfig) {
    struct row {
        std::string script;
        const char* error;  // nullptr: valid
    } rows[] = {
        {R"(echo '{"success":"true","message":""}')", nullptr},
        // Both streams together.
        {R"(printf '{"success":' >&2; printf '"true","message":""}')", nullptr},
        {R"(echo '{"success":"false","message":"no policies"}')",
         "Version check failed, configuration is invalid, error: no policies"},
        {R"(echo '{"success":true,"message":""}')",
         "Version check failed, cannot parse the result of configuration verification command, error: json: cannot "
         "unmarshal bool into field success of type string, output: {\"success\":true,\"message\":\"\"}\n"},
        {"echo checked", "Version check failed, cannot parse the result of configuration verification command, error: "},
        {R"(echo '{"success":"true","message":""}'; exit 1)",
         "Version check failed, cannot run configuration verification command, error: exit status 1"},
    };
    for (const auto& r : rows) {
        const auto e = verify(r.script);
        if (!r.error) {
            EXPECT_FALSE(e) << r.script << ": " << e.text();
        } else {
            ASSERT_TRUE(e) << r.script;
            EXPECT_EQ(e.text().rfind(r.error, 0), 0u) << e.text();
        }
    }
    EXPECT_EQ(read_file(t_.path("bin/args")), "--path=/some/folder\n");
}

TEST_F(VerifierTest, AMissingOrHangingCheckFails) {
    client::Config c;
    c.Folders.BinDir = t_.path("bin");
    auto e = client::Verifier(c).Verify("/x");
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text().rfind("Version check failed, cannot run configuration verification command, error: fork/exec ", 0),
              0u) << e.text();
    const long saved = client::testing::verify_timeout_ms;
    client::testing::verify_timeout_ms = 300;
    const auto started = std::chrono::steady_clock::now();
    e = verify("sleep 30");
    client::testing::verify_timeout_ms = saved;
    ASSERT_TRUE(e);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(e.text().rfind("Version check failed, cannot run configuration verification command, error: killed", 0),
              0u) << e.text();
}

// -- the restart

class RestarterTest : public ::testing::Test {
protected:
    // A systemctl that records its arguments and reports "active" for the first `active` polls.
    void stand_in(int active, int stop_code = 0, int start_code = 0) {
        write_script(t_, "path/systemctl",
                     "PATH=/usr/bin:/bin\ndir=$(dirname \"$0\")\necho \"$*\" >> \"$dir/record\"\n"
                     "case \"$1\" in\n"
                     "  stop) exit " + std::to_string(stop_code) + ";;\n"
                     "  start) exit " + std::to_string(start_code) + ";;\n"
                     "  show) n=$(grep -c '^show' \"$dir/record\"); if [ \"$n\" -le " + std::to_string(active) +
                     " ]; then echo active; else echo inactive; fi;;\n"
                     "esac\n");
    }
    std::vector<std::string> record() {
        std::vector<std::string> out;
        std::istringstream in(read_file(t_.path("path/record")));
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
    utility::error restart() { return client::Restarter(client::Config{}).Restart(); }
    temp_tree t_;
    // Only the stand-in: the machine's own systemctl is never reached.
    services_test::scoped_env path_{"PATH", t_.path("path")};
};

TEST_F(RestarterTest, StopsPollsAndStarts) {
    stand_in(2);
    ASSERT_FALSE(restart());
    const std::string show = "show -p ActiveState --value ostranyd";
    EXPECT_EQ(record(), (std::vector<std::string>{"stop ostranyd", show, show, show, "start ostranyd"}));
}

TEST_F(RestarterTest, AFailedStopGoesOnAndAFailedStartIsTheError) {
    stand_in(0, 5, 0);
    EXPECT_FALSE(restart());
    EXPECT_EQ(record().back(), "start ostranyd");
    fs::remove(t_.path("path/record"));
    stand_in(0, 0, 1);
    const auto e = restart();
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(), "systemctl start ostranyd: exit status 1");
}

TEST_F(RestarterTest, WithoutSystemctlOnPathNothingRuns) {
    const auto e = restart();
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(), "exec: \"systemctl\": executable file not found in $PATH");
}

// -- a master that accepts and never answers

TEST(StalledMaster, HoldsACycleNoLongerThanTheTimeOuts) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 16), 0);  // the kernel accepts; nobody ever answers
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    const services_test::scoped_env direct("no_proxy", std::string("127.0.0.1"));

    temp_tree t;
    t.mkdir("data/etc");
    t.mkdir("data/var/temp");
    t.write("data/var/log/2026-01-01.access.log", "{}\r\n");
    t.write("data/var/log/" + client::GetTodayLogName(), "{}\r\n{}\r\n");
    client::Config c;
    c.Folders.DataDir = t.path("data");
    c.ServerAddress = "127.0.0.1";
    c.ServerPort = ntohs(a.sin_port);
    c.SyncLogs = true;
    const utility::http::profile quick{std::chrono::seconds(1), std::chrono::seconds(2), 1024, std::chrono::seconds(1)};
    client::testing::limits = &quick;
    for (int which = 0; which < 2; ++which) {
        const auto started = std::chrono::steady_clock::now();
        if (which == 0) {
            EXPECT_TRUE(client::ConfSyncer(c).Run());
        } else {
            client::DigestCache digests;
            client::LogsSyncer(c, digests).Run();  // the list, then the excerpt's upload
        }
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8)) << which;
    }
    client::testing::limits = nullptr;
    ::close(listener);
}

// -- uploads to a real master

class UploadTest : public ::testing::Test {
protected:
    void SetUp() override {
        t_.mkdir("master/var/cluster/logs");
        cluster::server::Config sc;
        sc.ListenAddr = "127.0.0.1";
        sc.ListenPort = cluster_test::free_port();
        sc.Folders.DataDir = t_.path("master");
        ASSERT_FALSE(cluster::server::NewServer(sc, master_));
        node_.ServerAddress = "127.0.0.1";
        node_.ServerPort = sc.ListenPort;
        node_.Folders.DataDir = t_.path("node");
        // The listener opens on its own thread.
        for (int i = 0; i < 100; ++i) {
            std::vector<cluster::common::LogFile> list;
            if (!client::ReadRemoteFiles(node_, list)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    void TearDown() override {
        if (master_) master_->Stop();
    }
    std::string stored(const std::string& name) { return t_.path("master/var/cluster/logs/127.0.0.1/" + name); }
    const services_test::scoped_env direct_{"no_proxy", std::string("127.0.0.1")};
    temp_tree t_;
    std::unique_ptr<cluster::server::Server> master_;
    client::Config node_;
};

TEST_F(UploadTest, TheFileGoesWholeWithoutALengthInAdvance) {
    std::string big;
    for (int i = 0; big.size() < 3 << 20; ++i) big += "line " + std::to_string(i) + "\r\n";
    const auto path = t_.write("node/var/log/2026-01-01.access.log", big);
    ASSERT_FALSE(client::Uploader(node_).Upload(client::base_url(node_) + "/logs/upload/", path));
    EXPECT_EQ(read_file(stored("2026-01-01.access.log")), big);
    std::vector<cluster::common::LogFile> list;
    ASSERT_FALSE(client::ReadRemoteFiles(node_, list));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].Checksum, std::to_string(big.size()));
    client::DigestCache digests;
    EXPECT_EQ(list[0].Digest, digests.Digest(path));
}

TEST_F(UploadTest, AReadErrorAbortsTheRequestAndTheMasterStoresNothing) {
    utility::http::request r;
    r.method = "POST";
    r.url = client::base_url(node_) + "/logs/upload/";
    int calls = 0;
    r.form.push_back(utility::http::form_file{"file", "cut.log", [&](char* buffer, std::size_t n) -> std::size_t {
        if (calls++ > 0) return static_cast<std::size_t>(-1);
        const std::size_t take = std::min<std::size_t>(n, 1000);
        std::memset(buffer, 'x', take);
        return take;
    }});
    utility::http::response answer;
    EXPECT_TRUE(client::HttpClient(node_).Do(r, answer));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(fs::exists(stored("cut.log")));
}

TEST_F(UploadTest, AnAnswerOtherThan200FailsTheUpload) {
    // A name the master can't store (its temporary name is too long) is answered 500.
    const auto long_name = t_.write("node/var/log/" + std::string(251, 'p') + ".log", "x\n");
    const auto e = client::Uploader(node_).Upload(client::base_url(node_) + "/logs/upload/", long_name);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(), "HTTP response code invalid (500 instead of 200)");
    const auto missing = client::Uploader(node_).Upload(client::base_url(node_) + "/logs/upload/", t_.path("none"));
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing.text(), "open " + t_.path("none") + ": no such file or directory");
}

// -- Content-Disposition

TEST(Downloader, FileNameOfContentDisposition) {
    struct row {
        const char* value;
        bool readable;
        const char* name;
    } rows[] = {
        {"attachment; filename=100-c.zip", true, "100-c.zip"},
        {"attachment; filename=\"a b.zip\"", true, "a b.zip"},
        {"attachment;filename=x.zip;size=3", true, "x.zip"},
        {"attachment; FileName=x.zip", true, "x.zip"},
        {"attachment; filename=.", true, "."},
        {"attachment", true, ""},
        {"", false, ""},
        {"; filename=x.zip", false, ""},
        {"attachment; filename=\"open", false, ""},
    };
    for (const auto& r : rows) {
        std::string name;
        EXPECT_EQ(client::content_disposition_filename(r.value, name), r.readable) << r.value;
        if (r.readable) {
            EXPECT_EQ(name, r.name) << r.value;
        }
    }
}

}  // namespace
