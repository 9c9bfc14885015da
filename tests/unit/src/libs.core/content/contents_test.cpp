#include "libs.core/content/contents.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include "bench/support/content_samples.hpp"
#include "tests/unit/support/error_of.hpp"
#include "tests/unit/support/unprivileged.hpp"

using namespace contents;
using ostrany::test::error_of;

namespace {

struct temp_dir {
    std::filesystem::path path = std::filesystem::temp_directory_path() /
                                 ("contents_" + std::to_string(::getpid()) + "_" + std::to_string(rand()));
    temp_dir() { std::filesystem::create_directories(path); }
    ~temp_dir() { std::filesystem::remove_all(path); }
    std::string write(const std::string& name, const std::string& text) const {
        std::ofstream(path / name, std::ios::binary) << text;
        return (path / name).string();
    }
};

std::shared_ptr<stream_engine> engine_over(const std::string& json) {
    temp_dir d;
    return stream_factory(d.write("contents.json", json));
}

std::string shipped() { return std::string(OSTRANY_SOURCE_DIR) + "/src.res/opt/ostrany/var/spool/files/contents.json"; }

std::string item(const std::string& id, const std::string& ext, const std::string& patterns, const std::string& strings = "") {
    return R"({"enable": true, "id": ")" + id + R"(", "extensions": [)" + ext + R"(], "strings": [)" + strings +
           R"(], "patterns": [)" + patterns + "]}";
}

std::string pat(int offset, const std::string& hex) {
    return R"({"offset": )" + std::to_string(offset) + R"(, "bytes": ")" + hex + R"("})";
}

}  // namespace

TEST(PatternDatabase, LoaderErrors) {
    temp_dir d;
    EXPECT_EQ(error_of([] { loader(""); }), "contents::loader - path to pattern database is empty");
    EXPECT_EQ(error_of([&] { loader(d.path.string()); }),
              "contents::loader - path to pattern database is not a file: " + d.path.string());
    const std::string missing = (d.path / "nope.json").string();
    EXPECT_EQ(error_of([&] { loader{missing}; }), "contents::loader - path to pattern database is not a file: " + missing);
    std::filesystem::create_directories(d.path / "closed");
    const std::string inside = d.write("closed/contents.json", "[]");
    std::filesystem::permissions(d.path / "closed", std::filesystem::perms::none);
    EXPECT_EQ(ostrany::test::unprivileged(d.path, [&]() -> std::string {
                  try {
                      loader{inside};
                      return "no error";
                  } catch (const std::filesystem::filesystem_error&) {
                      return "file-system error";
                  }
              }),
              "file-system error");
    std::filesystem::permissions(d.path / "closed", std::filesystem::perms::owner_all);
    const std::string locked = d.write("locked.json", "[]");
    std::filesystem::permissions(locked, std::filesystem::perms::none);
    EXPECT_EQ(ostrany::test::unprivileged(d.path, [&] { return error_of([&] { loader{locked}; }); }),
              "adult::phrases - cannot open file " + locked);

    struct row {
        std::string json, error;  // error "" = any library error
    };
    const std::vector<row> rows = {
        {"  ", ""},
        {"{}", ""},
        {R"([{"enable": 1}])", ""},
        {"[" + item("a", "", pat(0, "00")).substr(0, 40) + "]", ""},
        {R"([{"enable": true, "id": "a", "extensions": [], "patterns": []}])", ""},
        {"[" + item("a", "", pat(0, "0")) + "]", "contents::load_pattern - error: invalid byte spec found (length / 2)"},
        {"[" + item("a", "", pat(0, "000")) + "]", "contents::load_pattern - error: invalid byte spec found (length % 2)"},
        {"[" + item("a", "", pat(0, "zz")) + "]", "contents::load_pattern - error: invalid byte spec found (sscanf fails)"},
        {"[" + item("a", "", pat(0, "4G")) + "]", "contents::load_pattern - error: invalid byte spec found (sscanf fails)"},
        {"[" + item("a", "", R"({"offset": 1.5, "bytes": "00"})") + "]", ""},
        {"[" + item("a", "", R"({"offset": 4294967296, "bytes": "00"})") + "]", ""},
        {"[" + item("a", "", R"({"bytes": "00"})") + "]", ""},
        {"[" + item("a", "1", pat(0, "00")) + "]", ""},
        {"[" + item("a", "", pat(0, "00")) + ",]", ""},
    };
    for (const auto& r : rows) {
        const std::string e = error_of([&] { loader{d.write("db.json", r.json)}; });
        if (r.error.empty()) {
            EXPECT_NE(e, "") << r.json;
        } else {
            EXPECT_EQ(e, r.error) << r.json;
        }
    }
}

TEST(PatternDatabase, EntriesLoadedAndSkipped) {
    temp_dir d;
    const std::string json = "[" + std::string(R"({"enable": false}, )") +
                             item("none", R"("x")", "", R"("")") + ", " +
                             item("png", R"("png", "")", pat(0, "89504E47") + ", " + pat(-1, "ffD8")) + ", " +
                             item("txt", "", "", R"("a", "hello")") + "]";
    loader l(d.write("db.json", json));
    element e;
    ASSERT_TRUE(l.next(e));
    EXPECT_EQ(e.id, "png");
    EXPECT_EQ(e.extensions, std::vector<std::string>{"png"});
    ASSERT_EQ(e.patterns.size(), 2u);
    EXPECT_EQ(e.patterns[0].bytes, "\x89PNG");
    EXPECT_EQ(e.patterns[1].offset, -1);
    EXPECT_EQ(e.patterns[1].bytes, "\xff\xd8");
    ASSERT_TRUE(l.next(e));
    EXPECT_EQ(e.strings, (std::vector<std::string>{"a", "hello"}));
    EXPECT_FALSE(l.next(e));
    EXPECT_EQ(e.id, "txt");

    loader empty(d.write("empty.json", ""));
    EXPECT_FALSE(empty.next(e));
}

TEST(FileTypeDetection, BinaryScoringTable) {
    // Entry a: 4-byte pattern at 0. Entry b: three patterns at 0, 4 and 8. Entry c: anchored at 2.
    const std::string db = "[" + item("a", R"("aa")", pat(0, "41424344")) + ", " +
                           item("b", R"("bb")", pat(0, "58") + ", " + pat(4, "59") + ", " + pat(8, "5a")) + ", " +
                           item("c", R"("cc")", pat(2, "5151")) + ", " +
                           item("far", R"("far")", pat(0, "46") + ", " + pat(250, "0000000000")) + ", " +
                           item("neg", R"("neg")", pat(-1, "00")) + "]";
    const auto engine = engine_over(db);
    struct row {
        std::string name, body, id;
        std::uint32_t score;
    };
    const std::vector<row> rows = {
        {"", "", "", 0},
        {"", "A", "", 0},
        {"", "ABCD", "a", 75},  // offset + length = size fits
        {"", "ABCDx", "a", 75},
        {"x.aa", "ABCDx", "a", 100},
        {"x.AA", "ABCDx", "a", 100},
        {"x.aa", "ABCx", "", 0},            // a failing first pattern gives 0: 25 is not reported
        {"", "X...Y...Z", "b", 75},
        {"", "X...Y...Q", "b", 50},        // 2 of 3
        {"", "X...Q...Z", "b", 50},        // first and third
        {"", "X...Q...Q", "", 0},          // 1 of 3 = 25
        {"x.bb", "X...Q...Q", "b", 50},
        {"", "..QQ", "c", 75},
        {"", "A.QQ", "c", 75},             // both binary lists are examined
        {"", "F", "", 0},                  // far pattern never fits: 1 of 2 = 37
        {"x.far", "F", "far", 62},
        {"", "F" + std::string(249, '.') + std::string(5, '\0') + std::string(100, '.'), "far", 75},  // ends on byte 254
        {"", "F" + std::string(249, '.') + std::string(4, '\0'), "", 0},  // 254 bytes: the pattern does not fit
        {"x.neg", "\x00", "", 0},          // a negative offset never compares (0 of 1)
    };
    for (const auto& r : rows) {
        const auto m = engine->detect(r.name, r.body);
        EXPECT_EQ(m.id, r.id) << r.name << " [" << r.body << "]";
        EXPECT_EQ(m.score, r.score) << r.name << " [" << r.body << "]";
    }
}

TEST(FileTypeDetection, SharesOfPatterns) {
    std::string pats = pat(0, "41");
    for (int i = 1; i < 4; ++i) pats += ", " + pat(i, "4" + std::to_string(i + 1));
    const auto engine = engine_over("[" + item("four", "", pats) + "]");
    EXPECT_EQ(engine->detect("", "ABCQx").score, 56u);  // 3 of 4
    EXPECT_EQ(engine->detect("", "ABCDx").score, 75u);
}

TEST(FileTypeDetection, TextualScoringAndTies) {
    const std::string db = "[" + item("html", R"("html")", "", R"("<", ">", "html", "body", "head", "title")") + ", " +
                           item("chars", R"("ch")", "", R"("{", "}")") + ", " +
                           item("words", "", "", R"("alpha", "be", "gamma-ray")") + ", " +
                           item("bin", R"("bin")", pat(0, "3c")) + "]";
    const auto engine = engine_over(db);
    struct row {
        std::string name, body, id;
        std::uint32_t score;
    };
    const std::vector<row> rows = {
        {"", "<html><head><title>x</title></head><body>", "bin", 75},  // binary 75 wins the 60 tie-free
        {"page.html", "<html><head><title>x</title></head><body>", "html", 100},
        {"", "{}", "", 0},                    // characters alone give at most 30
        {"x.ch", "{}", "chars", 70},
        {"", "ALPHA gamma-ray", "", 0},       // words alone give at most 30
        {"", std::string("{} alpha gamma-ray be\0x", 24), "", 0},
    };
    for (const auto& r : rows) {
        const auto m = engine->detect(r.name, r.body);
        EXPECT_EQ(m.id, r.id) << r.body;
        EXPECT_EQ(m.score, r.score) << r.body;
    }
    const auto tokens = textual_analyzer::split_words(std::string("Ab; HELLO-World_x a+b|c \xc3\xa9t\xc3\xa9 ab\0cd", 35));
    EXPECT_EQ(tokens, (std::set<std::string>{"hello-world_x", "a+b|c", "\xc3\xa9t\xc3\xa9", "ab"}));
    EXPECT_EQ(textual_analyzer::match_words(tokens, {"ab", "zz", "Hello-world_x"}), 33u);
    EXPECT_EQ(textual_analyzer::match_characters("abc", {'a', 'b', 'z'}), 66u);
    EXPECT_EQ(textual_analyzer::match_words(tokens, {}), 0u);
    for (const auto& [name, has] : std::vector<std::pair<std::string, bool>>{
             {"report.TAR", true}, {"archive.tar.gz", false}, {"README", false}, {"file.", false}, {"", false}})
        EXPECT_EQ(base_analyzer::match_extension({"tar"}, name), has) << name;
    EXPECT_TRUE(base_analyzer::match_extension({"gz"}, "archive.tar.gz"));
}

TEST(FileTypeDetection, SuppressionAndTieRules) {
    // b81: 75 + extension = 100 (> 80) suppresses the textual result; b80 scores 75 and lets it in.
    const std::string db = "[" + item("bin", R"("b")", pat(0, "54")) + ", " +
                           item("t1", R"("b", "t")", "", R"("t", "x", "zeta")") + ", " +
                           item("t0", R"("t")", "", R"("t", "x", "zeta")") + "]";
    const auto engine = engine_over(db);
    EXPECT_EQ(engine->detect("f.b", "Tx zeta").id, "bin");
    EXPECT_EQ(engine->detect("f.b", "Tx zeta").score, 100u);
    // Without the binary extension the binary scores 75, and t1 (extension, characters, word) 100 wins.
    EXPECT_EQ(engine->detect("f.t", "Tx zeta").id, "t0");  // t0 and t1 tie at 100; the lower id comes first
    EXPECT_EQ(engine->detect("f.t", "Tx zeta").score, 100u);
}

TEST(FileTypeDetection, DuplicateTextualIdsFailTheBuild) {
    EXPECT_EQ(error_of([] {
                  engine_over("[" + item("t", "", "", R"("ab")") + ", " + item("t", "", "", R"("cd")") + "]");
              }),
              "textual_analyzer: can not insert into the internal map");
    EXPECT_NO_THROW(engine_over("[" + item("p", "", pat(0, "00")) + ", " + item("p", "", pat(0, "01")) + "]"));
}

TEST(FileTypeDetection, ReadsNoMoreThanTheWindow) {
    // A body whose bytes past the first page are unreadable: detection must never touch them.
    const long page = ::sysconf(_SC_PAGESIZE);
    const std::size_t size = static_cast<std::size_t>(page) * 64;
    void* mem = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    char* base = static_cast<char*>(mem) + page - 255;
    const std::string html = content_samples::html();
    std::memcpy(base, html.data(), std::min<std::size_t>(html.size(), 255));
    std::memset(base + html.size(), ' ', 255 - std::min<std::size_t>(html.size(), 255));
    ASSERT_EQ(::mprotect(static_cast<char*>(mem) + page, size - static_cast<std::size_t>(page), PROT_NONE), 0);
    const auto engine = stream_factory(shipped());
    const auto m = engine->detect("index.html", std::string_view(base, size - static_cast<std::size_t>(page)));
    EXPECT_EQ(m.id, "html");
    ::munmap(mem, size);
}

TEST(FileTypeDetection, ShippedDatabaseIdentifiesTheSamples) {
    const auto engine = stream_factory(shipped());
    for (const auto& s : content_samples::all()) {
        const auto m = engine->detect(s.name, s.body);
        EXPECT_EQ(m.id, s.id) << s.name;
        EXPECT_GE(m.score, 50u) << s.name;
    }
}

// libmagic's view of the same samples. Each difference is explained by a rule of the detection:
// no name means no extension points, text formats need their words among the first 255 bytes.
TEST(FileTypeDetection, ComparedWithFileCommand) {
    if (std::system("file --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "file(1) is not installed";
    const std::map<std::string, std::string> mime_of = {
        {"png", "image/png"}, {"jpeg", "image/jpeg"}, {"gif", "image/gif"}, {"zip", "application/zip"},
        {"gzip", "application/gzip"}, {"pdf", "application/pdf"}, {"html", "text/html"}, {"json", "application/json"},
        {"text", "text/plain"}, {"utf16_text", "text/plain"}};
    const auto engine = stream_factory(shipped());
    temp_dir d;
    for (const auto& s : content_samples::all()) {
        const std::string path = d.write(s.name, s.body);
        FILE* p = ::popen(("file -b --mime-type '" + path + "'").c_str(), "r");
        char buf[256] = {};
        const std::string theirs = std::fgets(buf, sizeof buf, p) ? std::string(buf) : std::string();
        ::pclose(p);
        const std::string mime = theirs.substr(0, theirs.find('\n'));
        const auto ours = engine->detect(s.name, s.body);
        const auto unnamed = engine->detect("", s.body);
        std::printf("%-12s ours %-10s (%3u) unnamed %-10s (%3u)  file: %s\n", s.name.c_str(), ours.id.c_str(),
                    ours.score, unnamed.id.c_str(), unnamed.score, mime.c_str());
        const auto it = mime_of.find(ours.id);
        if (it != mime_of.end()) {
            EXPECT_EQ(it->second, mime) << s.name;
        }
    }
}

TEST(FileTypeDetection, EightThreadsDetectAtOnce) {
    const auto engine = stream_factory(shipped());
    const auto samples = content_samples::all();
    std::vector<std::thread> threads;
    std::vector<int> ok(8, 1);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i)
                for (const auto& s : samples)
                    if (engine->detect(s.name, s.body).id != s.id) ok[static_cast<std::size_t>(t)] = 0;
        });
    for (auto& th : threads) th.join();
    for (int v : ok) EXPECT_EQ(v, 1);
}
