#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "include.core/cats/names.hpp"
#include "libs.core/cats/detector.hpp"
#include "tests/unit/src/libs.core/cats/db_folder.hpp"
#include "tests/unit/support/error_of.hpp"
#include "tests/unit/support/temp_dir.hpp"

namespace fs = std::filesystem;
using cats_test::write_database;
using cats_test::write_file;
using ostrany::test::error_of;

namespace {

const std::uint64_t games = cats::category_to_bit("games");
const std::uint64_t dating = cats::category_to_bit("dating");
const std::uint64_t news = cats::category_to_bit("news_media");

// var/temp, the database (CSV masks 4 and 8) and the two JSON folders.
class Detector : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(temp());
        write_database(root_.path() / "categories",
                       {{"com", "both.com,4\nonly-db.com,8\nwww.parent.com,4\n"}, {"org", "b.org,4\n"}});
        write_file(root_.path() / "manual" / "com.json", R"([
            {"domain": "both.com", "categories": ["games"]},
            {"domain": "parent.com", "categories": ["dating"]}])");
        write_file(root_.path() / "ai" / "com.json", R"([
            {"domain": "only-ai.com", "categories": ["news_media"]},
            {"domain": "only-db.com", "categories": ["games"]}])");
    }
    std::string temp() const { return (root_.path() / "temp").string(); }
    cats::detector_sources sources() const {
        return {(root_.path() / "categories").string(), (root_.path() / "manual").string(),
                (root_.path() / "ai").string()};
    }
    std::set<std::string> copies() const {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(temp())) out.insert(e.path().filename().string());
        return out;
    }
    // The copy of a destroyed detector goes away on a thread of its own.
    bool copies_become(std::size_t n) const {
        for (int i = 0; i < 500; ++i) {
            if (copies().size() == n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    ostrany::test::temp_dir root_;
};

TEST_F(Detector, SourcesAnswerInTheirOrderAndTheFirstThatKnowsDecides) {
    const auto d = cats::detector_factory::construct(temp(), sources());
    using namespace cats::source;
    struct row {
        const char* host;
        cats::sources allowed;
        std::uint64_t mask;
    };
    for (const auto& r : {
             row{"both.com", all, games},            // manual before database
             row{"www.parent.com", all, dating},     // the manual parent before the database's host
             row{"www.parent.com", database, 4},
             row{"only-db.com", all, 8},             // database before AI
             row{"only-db.com", ai, games},
             row{"only-ai.com", all, news},
             row{"only-ai.com", database, 0},
             row{"x.only-ai.com", database | ai, news},
             row{"both.com", 0, 0},
             row{"WWW.Both.COM", all, games},        // letter case does not matter
             row{"B.ORG", database, 4},
             row{"unknown.com", all, 0},
             row{"", all, 0},
         })
        EXPECT_EQ(d->detect(r.host, r.allowed), r.mask) << r.host << " " << r.allowed;
}

TEST_F(Detector, WorksWithoutADatabaseButNotWithoutTheJsonFolders) {
    fs::remove_all(root_.path() / "categories");
    const auto d = cats::detector_factory::construct(temp(), sources());
    EXPECT_EQ(d->detect("both.com", cats::source::all), games);
    EXPECT_EQ(d->detect("only-db.com", cats::source::database), 0u);
    EXPECT_TRUE(copies().empty());

    auto s = sources();
    s.manual += "-missing";
    EXPECT_EQ(error_of([&] { cats::detector_factory::construct(temp(), s); }), "the passed in path is not a folder:" + s.manual);
    s = sources();
    s.ai += "-missing";
    EXPECT_EQ(error_of([&] { cats::detector_factory::construct(temp(), s); }), "the passed in path is not a folder:" + s.ai);
    EXPECT_EQ(error_of([&] { cats::detector_factory::construct(temp() + "-missing", sources()); }),
              "cats::detector - the passed in temp folder does not exist or not accessible:" + temp() + "-missing");
    EXPECT_TRUE(copies().empty());  // a failed build leaves no copy behind
}

TEST_F(Detector, EachBuildMapsAPrivateCopyThatGoesWithIt) {
    auto first = cats::detector_factory::construct(temp(), sources());
    auto second = cats::detector_factory::construct(temp(), sources());
    const auto names = copies();
    ASSERT_EQ(names.size(), 2u);
    for (const auto& n : names) {
        EXPECT_EQ(n.rfind("cats_", 0), 0u) << n;
        EXPECT_EQ(n.size(), 5u + 36u) << n;
    }
    // The downloaded folder may be replaced at any time: the detector reads its copy.
    write_database(root_.path() / "categories", {{"com", "both.com,32\n"}});
    EXPECT_EQ(first->detect("only-db.com", cats::source::database), 8u);
    first.reset();
    EXPECT_TRUE(copies_become(1));
    EXPECT_EQ(second->detect("only-db.com", cats::source::database), 8u);
    second.reset();
    EXPECT_TRUE(copies_become(0));
}

TEST_F(Detector, OnlyThePlainFilesOfTheDatabaseAreCopied) {
    write_file(root_.path() / "categories" / "sub" / "net.csv", "name,x\na.net,4\n");
    fs::create_symlink(root_.path() / "categories" / "com.csv", root_.path() / "categories" / "link.csv");
    const auto d = cats::detector_factory::construct(temp(), sources());
    const auto copy = temp() + "/" + *copies().begin();
    EXPECT_TRUE(fs::exists(copy + "/com.csv"));
    EXPECT_TRUE(fs::exists(copy + "/index.json"));
    EXPECT_FALSE(fs::exists(copy + "/sub"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(copy + "/link.csv")));
    EXPECT_EQ(d->detect("b.org", cats::source::database), 4u);
}

TEST_F(Detector, ABrokenDatabaseFailsTheBuildAndLeavesNoCopy) {
    write_file(root_.path() / "categories" / "index.json", R"({"module":"kats","format":"csv","files":[]})");
    const auto error = error_of([&] { cats::detector_factory::construct(temp(), sources()); });
    EXPECT_NE(error.find("is invalid, module must be 'cats'"), std::string::npos) << error;
    EXPECT_TRUE(copies().empty());
    write_database(root_.path() / "categories", {{"com", "both.com,4\n"}});
    write_file(root_.path() / "manual" / "org.json", "[");
    EXPECT_NE(error_of([&] { cats::detector_factory::construct(temp(), sources()); }), "");
    EXPECT_TRUE(copies().empty());
}

TEST_F(Detector, EightThreadsAskOneDetectorAtOnce) {
    std::string rows;
    for (int i = 0; i < 20000; ++i) rows += "h" + std::to_string(100000 + i) + ".net," + std::to_string(i + 1) + "\n";
    write_database(root_.path() / "categories", {{"net", rows}});
    const auto d = cats::detector_factory::construct(temp(), sources());
    std::atomic<int> wrong{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < 8; ++t)
        pool.emplace_back([&, t] {
            for (int round = 0; round < 5; ++round)
                for (int i = t; i < 20000; i += 3) {
                    const std::string host = (i % 2 ? "www.H" : "h") + std::to_string(100000 + i) + ".net";
                    if (d->detect(host, cats::source::all) != static_cast<std::uint64_t>(i + 1)) ++wrong;
                    if (d->detect("h" + std::to_string(200000 + i) + ".net", cats::source::all) != 0) ++wrong;
                }
        });
    for (auto& th : pool) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
