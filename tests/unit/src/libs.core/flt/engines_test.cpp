#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "libs.core/ads/tlds.hpp"
#include "libs.core/br/gray/engine.hpp"
#include "libs.core/app/engine.hpp"
#include "libs.core/av/client/client.hpp"
#include "libs.core/gsb/checker.hpp"
#include "libs.core/cats/detector.hpp"
#include "libs.core/cats/txt.hpp"
#include "libs.core/flt/engines.hpp"
#include "tests/unit/src/libs.core/text_classifier/scrambler.hpp"
#include "tests/unit/support/error_of.hpp"

namespace fs = std::filesystem;
using ostrany::test::error_of;

namespace {

// A var folder holding the shipped adult data, and the engines configuration made from it.
class EnginesBundle : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("ostrany-engines-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "var" / "spool");
        fs::create_directories(root_ / "var" / "temp");
        fs::create_directories(root_ / "var" / "spool" / "categories_manual");
        fs::create_directories(root_ / "var" / "spool" / "categories_ai");
        fs::create_directories(root_ / "var" / "spool" / "adapt");
        fs::copy(fs::path(OSTRANY_SOURCE_DIR) / "src.res/opt/ostrany/etc", root_ / "etc", fs::copy_options::recursive);
        fs::copy(fs::path(OSTRANY_SOURCE_DIR) / "src.res/opt/ostrany/var/spool/adult", root_ / "var/spool/adult");
        // The loader only asks that these be present.
        for (const char* required : {"iwf/iwflist.dat", "ctiru/ctiru.dat", "files/contents.json"}) {
            fs::create_directories((root_ / "var/spool" / required).parent_path());
            std::ofstream(root_ / "var/spool" / required) << "placeholder";
        }
        config_ = flt::cfg::factory::load((root_ / "etc").string(), (root_ / "var").string());
        // As pruning leaves them when no policy uses them.
        config_.iwf.clear();
        config_.ctiru.clear();
        config_.files.clear();
        config_.geoip.clear();
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path root_;
    flt::cfg::engines_config config_;
};

TEST_F(EnginesBundle, TheFirstBuildHoldsNoneOfTheFullBuildsEngines) {
    const auto minimal = flt::engines_factory::construct(config_);
    EXPECT_FALSE(minimal->tlds);
    EXPECT_FALSE(minimal->weighted);
    EXPECT_FALSE(minimal->heuristics);
    EXPECT_FALSE(minimal->safe_search);
    EXPECT_FALSE(minimal->contents);
    EXPECT_FALSE(minimal->dynamic);
}

TEST_F(EnginesBundle, TheFullBuildHoldsEveryEngineWhoseInputIsPresent) {
    const auto full = flt::engines_factory::construct_all(config_);
    ASSERT_TRUE(full->tlds);
    std::string domain;
    full->tlds->registered_domain("www.example.co.uk", domain);
    EXPECT_EQ(domain, "example.co.uk");
    EXPECT_TRUE(full->weighted);
    EXPECT_TRUE(full->heuristics);
    EXPECT_TRUE(full->safe_search);
    EXPECT_TRUE(full->adapt);

    // Inputs emptied because no policy uses them build no engine.
    auto pruned = config_;
    pruned.adult.weighted.clear();
    pruned.adult.heuristics.clear();
    pruned.safesearch.clear();
    pruned.adapt.clear();
    const auto lean = flt::engines_factory::construct_all(pruned);
    EXPECT_TRUE(lean->tlds);
    EXPECT_FALSE(lean->weighted);
    EXPECT_FALSE(lean->heuristics);
    EXPECT_FALSE(lean->safe_search);
    EXPECT_FALSE(lean->adapt);
    EXPECT_FALSE(lean->contents);  // nothing names the content patterns or a classifier
    EXPECT_FALSE(lean->dynamic);
}

TEST_F(EnginesBundle, ContentPatternsAndClassifiersAreBuiltWhenNamed) {
    auto config = config_;
    config.files = {(fs::path(OSTRANY_SOURCE_DIR) / "src.res/opt/ostrany/var/spool/files/contents.json").string()};
    fs::create_directories(config.dynamic.folder);
    definition_scrambler::write((fs::path(config.dynamic.folder) / "software.dat").string(),
                                "__BIAS,0,-1.25,N\nfree,1,1,S\n");
    config.dynamic.classifiers = {"software"};
    const auto full = flt::engines_factory::construct_all(config);
    EXPECT_TRUE(full->contents);
    EXPECT_TRUE(full->dynamic);

    config.dynamic.classifiers.insert("gaming");
    const auto missing = (fs::path(config.dynamic.folder) / "gaming.dat").string();
    EXPECT_EQ(error_of([&] { flt::engines_factory::construct_all(config); }),
              "dynamic_classifiers - '" + missing + "' is not accessible or does not exist");
}

TEST_F(EnginesBundle, AnInputThatCannotBeLoadedFailsTheWholeBuild) {
    fs::remove(root_ / "var/spool/adult/safesearch.json");
    EXPECT_NE(error_of([&] { flt::engines_factory::construct_all(config_); }), "");
    auto without = config_;
    without.safesearch.clear();
    fs::remove(root_ / "var/spool/adult/weighted.json");
    EXPECT_NE(error_of([&] { flt::engines_factory::construct_all(without); }), "");
}

TEST_F(EnginesBundle, BothBuildsHoldABypassTokenEngineOverTheBypassSettings) {
    auto config = config_;
    config.gray.tokens = {{"s3cret", "office"}};
    config.gray.strip_www = false;
    for (const auto& bundle : {flt::engines_factory::construct(config), flt::engines_factory::construct_all(config)}) {
        ASSERT_TRUE(bundle->gray);
        EXPECT_FALSE(bundle->gray->accepts("10.0.0.1", {"www.example.com", "", "guess", true}));
        EXPECT_TRUE(bundle->gray->accepts("10.0.0.1", {"www.example.com", "", "s3cret", true}));
        EXPECT_TRUE(bundle->gray->accepts("10.0.0.1", {"www.example.com", "", "", true}));
        EXPECT_FALSE(bundle->gray->accepts("10.0.0.1", {"example.com", "", "", true}));  // www kept
    }
    // Each build starts with a cache of its own: a reload forgets every grant.
    EXPECT_FALSE(flt::engines_factory::construct(config)->gray->accepts("10.0.0.1", {"www.example.com", "", "", true}));
}

// Both builds hold the application engine, made from the application lists of the configuration.
TEST_F(EnginesBundle, BothBuildsHoldTheApplicationEngine) {
    const auto list = root_ / "var/spool/apps/vendor";
    fs::create_directories(list);
    const auto write = [&](const std::string& networks) {
        std::ofstream(list / "apps.json", std::ios::trunc)
            << R"([{"id":"chat","priority":1,"name":"Chat","description":"","url":"","detection":{"domains":[".chat.example"],"networks":)"
            << networks << R"(,"contents":{"method":[],"content_type":[],"cookie":[],"user-agent":[]}}}])";
    };
    write(R"(["127.77.0.0/16"])");
    auto config = config_;
    config.apps = {list.string()};
    for (const auto& bundle : {flt::engines_factory::construct(config), flt::engines_factory::construct_all(config)}) {
        ASSERT_TRUE(bundle->apps);
        EXPECT_EQ(bundle->apps->detect({"WWW.CHAT.example", {}}).app, "vendor/chat");
        EXPECT_EQ(bundle->apps->detect({"", {"127.77.1.2"}}).app, "vendor/chat");
    }
    EXPECT_TRUE(flt::engines_factory::construct(config_)->apps);  // no lists: an engine that finds nothing

    write(R"(["127.77.0.0"])");
    EXPECT_EQ(error_of([&] { flt::engines_factory::construct(config); }),
              "app::engine - invalid network '127.77.0.0' in list vendor");
}

TEST_F(EnginesBundle, TheServiceClientsAreBuiltOnlyWhenSwitchedOn) {
    fs::create_directories(config_.av.temp_folder);
    const auto off = flt::engines_factory::construct_all(config_);
    EXPECT_FALSE(off->gsb);
    EXPECT_FALSE(off->av);

    // An empty address means the loopback address the lookup service listens on.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::listen(listener, 1);
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    std::thread service([listener] {
        const int c = ::accept(listener, nullptr, nullptr);
        if (c < 0) return;  // woken by the guard below: the call never came
        char buf[4096];
        (void)::recv(c, buf, sizeof buf, 0);
        const std::string answer = "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n{\"safe\":false}";
        (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(c);
    });
    // Whatever ends the test, the service thread is woken and joined: a failed build makes no call.
    struct waker {
        int listener;
        std::thread& service;
        ~waker() {
            ::shutdown(listener, SHUT_RDWR);
            service.join();
            ::close(listener);
        }
    } wake{listener, service};
    auto on = config_;
    on.gsb.api_key = "key";
    on.gsb.daemon_addr = "";
    on.gsb.daemon_port = ntohs(a.sin_port);
    on.av.mode = 1;
    const auto full = flt::engines_factory::construct_all(on);
    ASSERT_TRUE(full->gsb);
    const auto r = full->gsb->check("http://a.test/");
    EXPECT_EQ(r.error, "");
    EXPECT_FALSE(r.safe);
    // Building the antivirus client makes no call: the first scan finds no service.
    ASSERT_TRUE(full->av);
    EXPECT_EQ(full->av->scan_buf("x", 1).reason, "rpc scan error: 1722");

    for (const auto& [port, text] : std::vector<std::pair<std::int64_t, std::string>>{
             {0, "gsb::factory::create - daemon port is zero"},
             {65536, "gsb::factory::create - daemon port is out of range"}}) {
        auto bad = on;
        bad.gsb.daemon_port = port;
        EXPECT_EQ(error_of([&] { flt::engines_factory::construct_all(bad); }), text);
    }
    auto no_temp = on;
    no_temp.av.temp_folder = (root_ / "var" / "missing").string();
    EXPECT_EQ(error_of([&] { flt::engines_factory::construct_all(no_temp); }),
              "av::client - path to temp folder is not valid " + no_temp.av.temp_folder);
}

TEST_F(EnginesBundle, BothBuildsHoldTheCategoryDetectorAndTheFullOneTheCustomLists) {
    const auto minimal = flt::engines_factory::construct(config_);
    ASSERT_TRUE(minimal->categories);
    EXPECT_FALSE(minimal->custom);
    EXPECT_EQ(minimal->categories->detect("www.example.com", cats::source::all), 0u);  // no database yet

    auto config = config_;
    const auto spool = root_ / "var" / "spool" / "categories_custom";
    fs::create_directories(spool / "games");
    fs::create_directories(spool / "blocked");
    std::ofstream(spool / "games" / "list.txt") << "0.0.0.0 game.example\n";
    std::ofstream(spool / "blocked" / "list.txt") << "0.0.0.0 game.example\nplain.example\n";
    // "hosts" reads the file as a hosts file, anything else as a plain list of domains.
    config.custom = {{"hosts", (spool / "games" / "list.txt").string()},
                     {"domains", (spool / "blocked" / "list.txt").string()}};
    const auto full = flt::engines_factory::construct_all(config);
    ASSERT_TRUE(full->categories);
    ASSERT_TRUE(full->custom);
    EXPECT_EQ(full->custom->search("game.example").list, "games");
    EXPECT_EQ(full->custom->search("plain.example").list, "blocked");
    // In a domain list a hosts-file line is one entry, not the host it names.
    EXPECT_FALSE(full->custom->search("www.game.example", std::set<std::string>{"blocked"}).found);
    EXPECT_FALSE(flt::engines_factory::construct_all(config_)->custom);

    // From the definition list: each list is named by its definition's id.
    std::ofstream(root_ / "etc" / "custom.json", std::ios::trunc)
        << R"([{"id": "guests", "format": "hosts"}, {"id": "staff", "format": "domains"}])";
    fs::create_directories(spool / "guests");
    fs::create_directories(spool / "staff");
    std::ofstream(spool / "guests" / "hosts") << "0.0.0.0 Chat.Example\n";
    std::ofstream(spool / "staff" / "domains") << "intranet.example # the staff pages\n";
    auto from_files = flt::cfg::factory::load((root_ / "etc").string(), (root_ / "var").string());
    from_files.iwf.clear();  // the placeholders, as pruning leaves them
    from_files.ctiru.clear();
    from_files.files.clear();
    from_files.geoip.clear();
    const auto loaded = flt::engines_factory::construct_all(from_files);
    ASSERT_TRUE(loaded->custom);
    EXPECT_EQ(loaded->custom->search("www.chat.example").list, "guests");
    EXPECT_EQ(loaded->custom->search("WIKI.intranet.example").entry, "intranet.example");

    // A category source that cannot be read fails both builds.
    fs::remove_all(config_.categories.manual);
    const auto missing = "the passed in path is not a folder:" + config_.categories.manual;
    EXPECT_EQ(error_of([&] { flt::engines_factory::construct(config_); }), missing);
    EXPECT_EQ(error_of([&] { flt::engines_factory::construct_all(config_); }), missing);
}

}  // namespace
