// The user styles and scripts: header parsing, the folder's reading, host lookup and the answer.
#include "libs.core/ads/adapt.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/unit/support/error_of.hpp"
#include "tests/unit/support/temp_dir.hpp"
#include "tests/unit/support/unprivileged.hpp"

namespace {

namespace aa = ads::adapt;
namespace fs = std::filesystem;
using ostrany::test::error_of;
using ostrany::test::temp_dir;

const std::string script_end = "// ==/UserScript==";
const std::string css_end = "// ==/UserCSS==";

std::string header(const std::string& match_line, const std::string& marker = script_end) {
    return "// ==UserScript==\n// @name x\n" + match_line + "\n" + marker;
}

TEST(AdaptHeader, MatchLinesGiveTheHostOfTheirUrl) {
    const struct {
        const char* line;
        const char* host;  // "" for none
    } cases[] = {
        {"// @match https://example.com/*", "example.com"},
        {"   //\t@match\t  http://News.Example.com/path  \t", "News.Example.com"},
        {"//@match https://a.example/", "a.example"},
        {"// @match https://.example.com/*", ".example.com"},
        {"// @match https://*.example.com/*", ""},          // a wildcard host is no host
        {"# // @match https://example.com/", ""},           // does not begin with "//" once trimmed
        {"// @matchx https://example.com/", ""},            // no white space after the key
        {"// @match", ""},
        {"// @match    ", ""},
        {"// @match example.com", ""},                      // no "://": not an absolute URL
        {"// @match file:///etc/passwd", ""},               // no host
        {"// @name x @match https://late.example/", "late.example"},
        // The last "@match" followed by white space holds the URL, as a greedy match finds it.
        {"// @match https://first.example/ @match https://second.example/", "second.example"},
        {"// @match https://first.example/@match", "first.example"},
    };
    for (const auto& c : cases) EXPECT_EQ(aa::match_host(header(c.line)), c.host) << c.line;
}

TEST(AdaptHeader, TheFirstLineWithAUsableHostWins) {
    EXPECT_EQ(aa::match_host("// @match https://*.a.example/\r// @match https://b.example/\r\n"
                             "// @match https://c.example/\n"),
              "b.example");
    EXPECT_EQ(aa::match_host("// @match https://*.a.example/\n// @match nothing\n"), "");
}

TEST(AdaptHeader, MarkersBodiesAndKinds) {
    const std::string match = "// @match https://example.com/";
    const struct {
        const char* what;
        std::string name;
        std::string text;
        std::int32_t kind;  // 0: no fragment
        std::string body;
    } cases[] = {
        {"style", "a.css", header(match) + "\nbody{}", aa::fragment::style, "\nbody{}"},
        {"css marker", "a.css", header(match, css_end) + "p{}", aa::fragment::style, "p{}"},
        {"script", "a.js", header(match) + "\nalert(1)", aa::fragment::script, "\nalert(1)"},
        // The extension decides, whatever the body holds.
        {"a style mentioning window", "w.css", header(match) + "\n/* new window */", aa::fragment::style,
         "\n/* new window */"},
        {"a script of plain rules", "p.js", header(match) + "\np{}", aa::fragment::script, "\np{}"},
        {"upper-case extension", "a.CSS", header(match) + "\np{}", 0, ""},
        {"other extension", "a.txt", header(match) + "\np{}", 0, ""},
        {"no marker", "a.css", "// ==UserScript==\n" + match + "\np{}", 0, ""},
        {"empty body", "a.css", header(match), 0, ""},
        {"match after the marker", "a.css", "// ==UserCSS==\n" + css_end + "\n" + match + "\np{}", 0, ""},
        {"no match line", "a.css", header("// @name y") + "\np{}", 0, ""},
        // The script marker is looked for first; the header then runs up to it.
        {"both markers", "a.js", "// ==UserCSS==\n" + css_end + "\n" + match + "\n" + script_end + "x", aa::fragment::script,
         "x"},
    };
    for (const auto& c : cases) {
        const auto f = aa::parse_fragment(c.name, "/d/" + c.name, c.text);
        if (c.kind == 0) {
            EXPECT_EQ(f, nullptr) << c.what;
            continue;
        }
        ASSERT_NE(f, nullptr) << c.what;
        EXPECT_EQ(f->kind, c.kind) << c.what;
        EXPECT_EQ(f->body, c.body) << c.what;
        EXPECT_EQ(f->host, "example.com") << c.what;
        EXPECT_EQ(f->name, c.name) << c.what;
        EXPECT_EQ(f->path, "/d/" + c.name) << c.what;
    }
}

TEST(AdaptReadFile, ReadsCrLfAsLfAndNamesAMissingFile) {
    temp_dir d;
    EXPECT_EQ(aa::read_file(d.write("a", "a\r\nb\rc\n\r\n\r")), "a\nb\rc\n\n\r");
    const auto missing = (d.path() / "missing.css").string();
    EXPECT_EQ(error_of([&] { aa::read_file(missing); }), "ads::adapt::read_file - file not found at " + missing);
}

// A folder of user files, and the engine over it.
class AdaptFolder : public ::testing::Test {
protected:
    void file(const std::string& name, const std::string& host, const std::string& body) {
        d_.write("adapt/" + name, header("// @match https://" + host + "/*") + body);
    }
    std::shared_ptr<aa::iengine> engine() { return adb::adapt::engine_factory(folder()); }
    std::string folder() const { return (d_.path() / "adapt").string(); }

    void SetUp() override { fs::create_directory(d_.path() / "adapt"); }

    temp_dir d_;
};

// Which file each host gets, style tables only.
TEST_F(AdaptFolder, HostsFindExactNamesThenTheShortestTail) {
    file("a_exact.css", "example.com", "A");
    file("b_tail.css", ".example.com", "B");       // the tail and example.com, which a_exact already holds
    file("c_exact.css", "shop.example.com", "C");  // exact beats any tail
    file("d_tail.css", ".deep.example.com", "D");  // longer than .example.com: never the shortest
    file("e_tld.css", ".org", "E");                // a tail without a further dot adds no exact name
    file("f_upper.css", "MiXeD.Example", "F");
    const auto e = engine();
    const struct {
        const char* host;
        const char* name;  // "" for none
    } cases[] = {
        {"example.com", "a_exact.css"},
        {"EXAMPLE.COM", "a_exact.css"},
        {"news.example.com", "b_tail.css"},
        {"a.deep.example.com", "b_tail.css"},
        {"shop.example.com", "c_exact.css"},
        {"x.shop.example.com", "b_tail.css"},
        {"org", ""},
        {"site.org", "e_tld.css"},
        {"mixed.example", "f_upper.css"},
        {"example.net", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        aa::answer a;
        e->adapt(a, c.host, 1 | aa::want_style);
        EXPECT_EQ(a.names, c.name) << c.host;
    }
}

TEST_F(AdaptFolder, ATailServesItsDomainAndEverySubDomain) {
    file("t.css", ".example.com", "T");
    const auto e = engine();
    for (const char* host : {"example.com", "www.example.com", "a.b.example.com"}) {
        aa::answer a;
        e->adapt(a, host, 3);
        EXPECT_EQ(a.names, "t.css") << host;
    }
    aa::answer a;
    e->adapt(a, "badexample.com", 3);
    EXPECT_EQ(a.names, "");
}

TEST_F(AdaptFolder, TheFirstFileInByteOrderWinsItsHostAndKind) {
    file("b.css", "example.com", "second");
    file("B.css", "example.com", "first");  // "B" sorts before "b"
    file("a.js", "example.com", "script");
    const auto e = engine();
    aa::answer a;
    e->adapt(a, "example.com", 7);
    EXPECT_EQ(a.names, "B.css,a.js");
}

TEST_F(AdaptFolder, TheAnswerHoldsTheStyleBlockThenTheScriptBlock) {
    file("s.css", "example.com", "\nbody { color: red; }");
    file("j.js", "example.com", "\nalert(1);");
    const auto e = engine();
    const std::string style =
        "\r\n<style>\r\n/*\r\ncustom css style adapted by mervoss secure web gateway - s.css\r\n*/\r\n"
        "\nbody { color: red; }\r\n</style>";
    const std::string script =
        "\r\n<script>\r\n//\r\n// custom js script adapted by mervoss secure web gateway - j.js\r\n//\r\n"
        "\nalert(1);\r\n</script>";
    const struct {
        std::int32_t flags;
        aa::answer expected;
    } cases[] = {
        {1, {}},
        {0, {}},
        {1 | 2, {"s.css", style}},
        {1 | 4, {"j.js", script}},
        {1 | 2 | 4, {"s.css,j.js", style + script}},
        {2 | 4 | 8 | 16, {"s.css,j.js", style + script}},  // other bits are ignored
    };
    for (const auto& c : cases) {
        aa::answer a{"stale", "stale"};
        e->adapt(a, "example.com", c.flags);
        EXPECT_EQ(a, c.expected) << c.flags;
    }
}

TEST_F(AdaptFolder, UnusableFilesAndOtherEntriesArePassedOver) {
    d_.write("adapt/.keep", "");
    d_.write("adapt/nomarker.css", "// @match https://example.com/\np{}");
    d_.write("adapt/empty.css", header("// @match https://example.com/"));
    d_.write("adapt/wild.css", header("// @match https://*.example.com/") + "p{}");
    d_.write("adapt/notes.txt", header("// @match https://example.com/") + "p{}");
    fs::create_directory(d_.path() / "adapt" / "dir.css");  // a folder is no file
    fs::create_symlink(d_.path() / "adapt" / "gone", d_.path() / "adapt" / "dangling.css");
    // A link to a file is followed.
    d_.write("target", header("// @match https://example.com/") + "linked");
    fs::create_symlink(d_.path() / "target", d_.path() / "adapt" / "z_link.css");
    const auto e = engine();
    aa::answer a;
    e->adapt(a, "example.com", 7);
    EXPECT_EQ(a.names, "z_link.css");
}

TEST_F(AdaptFolder, AnEmptyFolderGivesAnEngineWithNothingToInsert) {
    aa::answer a;
    engine()->adapt(a, "example.com", 7);
    EXPECT_EQ(a, aa::answer{});
}

TEST_F(AdaptFolder, AMissingFolderOrAFileInItsPlaceFailsTheBuild) {
    const auto missing = (d_.path() / "missing").string();
    const std::string text = "adb::adapt::engine_factory - passed in folder does not exist or not accessible: ";
    EXPECT_EQ(error_of([&] { adb::adapt::engine_factory(missing); }), text + missing);
    const auto plain = d_.write("plain", "");
    EXPECT_EQ(error_of([&] { adb::adapt::engine_factory(plain); }), text + plain);
}

// A style that cannot be opened fails the build.
TEST_F(AdaptFolder, AFileThatCannotBeOpenedFailsTheBuild) {
    file("a.css", "example.com", "p{}");
    file("locked.css", "example.com", "p{}");
    const auto locked = folder() + "/locked.css";
    ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
    EXPECT_EQ(ostrany::test::unprivileged(d_.path(), [&] { return error_of([&] { adb::adapt::engine_factory(folder()); }); }),
              "ads::adapt::read_file - file not found at " + locked);
}

}  // namespace
