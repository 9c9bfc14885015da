#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs.core/cats/txt.hpp"
#include "tests/unit/src/libs.core/cats/db_folder.hpp"
#include "tests/unit/support/error_of.hpp"
#include "tests/unit/support/temp_dir.hpp"

namespace fs = std::filesystem;
using cats_test::write_file;
using ostrany::test::error_of;

namespace {

std::string list_at(const ostrany::test::temp_dir& dir, const std::string& id, const std::string& text,
                    const char* file = "list.txt") {
    const auto p = dir.path() / id / file;
    write_file(p, text);
    return p.string();
}

TEST(CustomLists, TextCandidatesKeepEveryParentWithADot) {
    using v = std::vector<std::string_view>;
    EXPECT_EQ(cats::txt::domain_candidates("a.b.c.d"), (v{"a.b.c.d", "b.c.d", "c.d"}));
    EXPECT_EQ(cats::txt::domain_candidates("c"), (v{"c"}));
    EXPECT_EQ(cats::txt::domain_candidates(""), (v{""}));
    EXPECT_EQ(cats::txt::domain_candidates("a..b"), (v{"a..b", ".b"}));
}

TEST(CustomLists, DomainListsAndHostsFilesGiveTheirEntries) {
    ostrany::test::temp_dir dir;
    const auto domains = list_at(dir, "plain", "b.c # a remark\n# only a comment\n\n  Mixed.Case.Org \r\ninner blank.org\n");
    const auto hosts = list_at(dir, "hosts",
                               "0.0.0.0 listed.net\n127.0.0.1 loopback.net\n0.0.0.0  two-spaces.net\n"
                               "0.0.0.0\ttab.net\n0.0.0.0 three.net fields\n0.0.0.0 localhost\n"
                               "::1 six.net\n1.2.3.4 Other.NET # comment\n",
                               "hosts");
    const auto kernel = cats::txt::kernel_factory({{1, domains}, {2, hosts}});
    struct row {
        const char* host;
        const char* list;
        const char* entry;
    };
    for (const auto& r : {
             row{"a.b.c", "plain", "b.c"}, row{"b.c", "plain", "b.c"}, row{"c", "", ""},
             row{"A.B.C", "plain", "b.c"},                // the host's case does not matter
             row{"mixed.case.org", "plain", "mixed.case.org"},  // entries are lower-cased at load
             row{"inner blank.org", "plain", "inner blank.org"},
             row{"listed.net", "hosts", "listed.net"}, row{"www.listed.net", "hosts", "listed.net"},
             row{"loopback.net", "", ""}, row{"two-spaces.net", "", ""}, row{"tab.net", "", ""},
             row{"three.net", "", ""}, row{"localhost", "", ""}, row{"six.net", "", ""},
             row{"other.net", "hosts", "other.net"},
         }) {
        const auto result = kernel->search(r.host);
        EXPECT_EQ(result.found, *r.list != 0) << r.host;
        EXPECT_EQ(result.list, r.list) << r.host;
        EXPECT_EQ(result.entry, r.entry) << r.host;
    }
}

TEST(CustomLists, TheFirstListInPathOrderDecides) {
    ostrany::test::temp_dir dir;
    const auto a = list_at(dir, "a", "www.b.com\n");
    const auto b = list_at(dir, "b", "b.com\nwww.b.com\n");
    const auto c = list_at(dir, "c", "b.com\n");
    const auto missing = (dir.path() / "d" / "list.txt").string();  // not downloaded yet: left out
    const auto kernel = cats::txt::kernel_factory({{1, c}, {1, missing}, {1, b}, {1, a}});
    EXPECT_EQ(kernel->search("www.b.com").list, "a");
    EXPECT_EQ(kernel->search("x.www.b.com").entry, "www.b.com");
    EXPECT_EQ(kernel->search("b.com").list, "b");
    // Only the lists asked for: the first of them that holds the host or a parent.
    EXPECT_EQ(kernel->search("www.b.com", std::set<std::string>{"c"}).list, "c");
    const auto bc = kernel->search("www.b.com", std::set<std::string>{"b", "c"});
    EXPECT_EQ(bc.list, "b");
    EXPECT_EQ(bc.entry, "www.b.com");  // within a list the most specific name wins
    EXPECT_FALSE(kernel->search("www.b.com", std::set<std::string>{"d", "e"}).found);
    EXPECT_FALSE(kernel->search("www.b.com", std::set<std::string>{}).found);
}

TEST(CustomLists, BadListsFailTheBuild) {
    ostrany::test::temp_dir dir;
    const auto a = list_at(dir, "a", "b.com\n");
    EXPECT_EQ(error_of([&] { cats::txt::kernel_factory({{3, a}}); }), "cats::txt::engine - format of file is uknown; 3 " + a);
    fs::create_directories(dir.path() / "f" / "list.txt");
    const auto folder = (dir.path() / "f" / "list.txt").string();
    EXPECT_EQ(error_of([&] { cats::txt::kernel_factory({{1, folder}}); }),
              "cats::txt::domains_searcher - can not open file: " + folder);
    EXPECT_EQ(error_of([&] { cats::txt::kernel_factory({{2, folder}}); }),
              "cats::txt::hosts_searcher - can not open file: " + folder);
    EXPECT_EQ(error_of([&] { cats::txt::kernel(nullptr); }), "cats::txt::kernel - engine is null");
}

}  // namespace
