#include "libs.core/ads/kernel.hpp"
#include "include.core/utility/uuid/random_uuid.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "tests/unit/support/error_of.hpp"

namespace ab = ads::block;
namespace ah = ads::hide;
namespace fs = std::filesystem;
using ostrany::test::error_of;

namespace {

class temp_dir {
public:
    temp_dir() {
        std::string t = (fs::temp_directory_path() / "ostrany-kernel-XXXXXX").string();
        if (!::mkdtemp(t.data())) throw std::runtime_error("mkdtemp");
        path_ = t;
    }
    ~temp_dir() {
        std::error_code ec;
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path_, ec);
    }
    // Writes <root>/<rel>, making the folders on the way.
    std::string write(const std::string& rel, const std::string& text) const {
        const auto p = path_ / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
        return p.string();
    }
    std::string sub(const std::string& rel) const {
        fs::create_directories(path_ / rel);
        return (path_ / rel).string();
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// An installation: var/spool/adblock/<id>/easylist per list, and var/temp.
struct installation {
    temp_dir root;
    std::string temp = root.sub("var/temp");
    std::string install(const std::string& id, const std::string& text) const {
        return root.write("var/spool/adblock/" + id + "/easylist", text);
    }
};

ab::request req(const std::string& url, const std::string& referer = "") {
    ab::request r;
    r.url = url;
    const auto s = url.find("://");
    const auto h = s == std::string::npos ? 0 : s + 3;
    r.host = url.substr(h, url.find('/', h) - h);
    r.referer = referer;
    return r;
}

flt::htm::element elem(std::vector<std::string> ids, std::vector<std::string> classes) {
    flt::htm::element e;
    e.tag = "div";
    e.ids = std::move(ids);
    e.classes = std::move(classes);
    return e;
}

std::vector<std::string> entries_in(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> private_folders(const std::string& temp) { return entries_in(temp); }

std::uint64_t queries_of(const auto& k) {
    std::uint64_t n = 99;
    k.queries(n);
    return n;
}

}  // namespace

TEST(RandomUuid, VersionFourTextsThatDoNotRepeat) {
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string u = utility::random_uuid_string();
        EXPECT_TRUE(std::regex_match(u, form)) << u;
        seen.insert(u);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(HideKernel, AsksEnabledListsInIdOrderUntilOneHides) {
    installation inst;
    const std::vector<ads::list_entry> entries = {
        {"b", inst.install("b", "##.ad\n###both\n")},
        {"a", inst.install("a", "##.ad\n#@#.ad\n###both\n###only_a\n")},
        {"c", inst.install("c", "###only_c\n")},
    };
    auto k = ah::kernel_factory(entries);
    const std::string host = "news.example.com";
    auto ask = [&](const flt::htm::element& e, const std::set<std::string>& enabled) {
        ah::answer a{"stale", "stale"};
        k->check(a, host, e, enabled);
        return a;
    };
    // Both hide: the first id in byte order answers, whatever the entries' order.
    EXPECT_EQ(ask(elem({"both"}, {}), {"a", "b"}), (ah::answer{"a", "a:###both"}));
    // List a's exception cancels only its own hiding; list b still hides.
    EXPECT_EQ(ask(elem({}, {"ad"}), {"a", "b"}), (ah::answer{"b", "b:##.ad"}));
    EXPECT_EQ(ask(elem({}, {"ad"}), {"a"}), ah::answer{});
    EXPECT_EQ(ask(elem({"only_c"}, {}), {"a", "b"}), ah::answer{});  // c not enabled
    EXPECT_EQ(ask(elem({"only_c"}, {}), {"0", "c", "zz"}), (ah::answer{"c", "c:###only_c"}));
    EXPECT_EQ(ask(elem({"both"}, {}), {}), ah::answer{});
    EXPECT_EQ(ask(elem({"both"}, {}), {"x", "y"}), ah::answer{});
    EXPECT_EQ(queries_of(*k), 7u);  // calls that found no enabled list count too
}

TEST(UrlKernel, AsksEnabledListsInIdOrderUntilOneBlocks) {
    installation inst;
    auto k = ab::kernel_factory({
        {"b", inst.install("b", "||ads.example^\n")},
        {"a", inst.install("a", "||ads.example^\n||only-a.example^\n")},
    });
    ab::result r{"stale", "stale"};
    k->check(r, req("http://ads.example/x.js"), {"a", "b"});
    EXPECT_EQ(r.list_id, "a");
    k->check(r, req("http://ads.example/x.js"), {"b"});
    EXPECT_EQ(r.list_id, "b");
    k->check(r, req("http://only-a.example/"), {"b", "c"});
    EXPECT_EQ(r, ab::result{});
    k->check(r, req("http://ads.example/x.js"), {});
    EXPECT_EQ(r, ab::result{});
    EXPECT_EQ(queries_of(*k), 4u);
}

TEST(Kernels, DuplicateIdsAreSkippedAndReported) {
    installation inst;
    const std::string first = inst.install("x", "##.ad\n||first.example^\n");
    const std::string second = inst.root.write("other/x/easylist", "##.other\n||second.example^\n");
    std::vector<ads::list_entry> dups;
    auto hk = ah::kernel_factory({{"x", first}, {"x", second}}, &dups);
    ASSERT_EQ(dups.size(), 1u);
    EXPECT_EQ(dups[0].path, second);
    ah::answer a;
    hk->check(a, "h.org", elem({}, {"ad"}), {"x"});
    EXPECT_EQ(a.list, "x");
    hk->check(a, "h.org", elem({}, {"other"}), {"x"});
    EXPECT_EQ(a.list, "");

    dups.clear();
    auto uk = ab::kernel_factory({{"x", first}, {"x", second}}, &dups);
    EXPECT_EQ(dups.size(), 1u);
    ab::result r;
    uk->check(r, req("http://second.example/"), {"x"});
    EXPECT_EQ(r.list_id, "");
}

TEST(Kernels, EngineErrorsPassThrough) {
    installation inst;
    const std::string good = inst.install("a", "##.ad\n");
    EXPECT_EQ(error_of([&] { ah::kernel_factory({{"a", good}, {"", good}}); }), "adb::hide::engine_factory - id is empty");
    EXPECT_EQ(error_of([&] { ab::kernel_factory({{"a", good}, {"b", inst.temp}}); }),
              "adb::urls::engine_factory - db is not a file");
}

TEST(TempdirWrapper, CopiesListsIntoANewPrivateFolderAndRemovesItWhenReleased) {
    installation inst;
    const std::set<std::string> paths = {inst.install("easylist.de", "||de.example^\n"),
                                         inst.install("b", "||b.example^\n")};
    auto w = ab::easylist_tempdir_wrapper_factory(inst.temp, "adblock_", paths);
    const auto folders = private_folders(inst.temp);
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_TRUE(std::regex_match(folders[0], std::regex("adblock_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << folders[0];
    const std::string folder = inst.temp + "/" + folders[0];
    EXPECT_EQ(dynamic_cast<const ab::easylist_tempdir_wrapper&>(*w).folder(), folder);
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // The whole folder name is the list id.
    EXPECT_EQ(entries_in(folder), (std::vector<std::string>{"b.easylist", "easylist.de.easylist"}));

    ab::result r;
    w->check(r, req("http://de.example/"), {"easylist"});
    EXPECT_EQ(r.list_id, "");
    w->check(r, req("http://de.example/"), {"easylist.de"});
    EXPECT_EQ(r.list_id, "easylist.de");
    EXPECT_EQ(queries_of(*w), 2u);

    // Installing a new edition does not change what this generation answers.
    inst.install("b", "||other.example^\n");
    w->check(r, req("http://b.example/"), {"b"});
    EXPECT_EQ(r.list_id, "b");

    w.reset();
    EXPECT_TRUE(private_folders(inst.temp).empty());
}

TEST(TempdirWrapper, EmptySetStillMakesTheFolder) {
    installation inst;
    auto w = ab::easylist_tempdir_wrapper_factory(inst.temp, "privacy_", {});
    const auto folders = private_folders(inst.temp);
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(folders[0].rfind("privacy_", 0), 0u);
    ab::result r{"x", "y"};
    w->check(r, req("http://a.example/"), {"a"});
    EXPECT_EQ(r, ab::result{});
    EXPECT_EQ(queries_of(*w), 1u);
}

TEST(TempdirWrapper, DuplicateFolderNamesAreSkippedAndReported) {
    installation inst;
    const std::string kept = inst.install("x", "||kept.example^\n");  // .../var/spool/adblock/x/easylist
    const std::string dup = inst.root.write("var/spool/privacy/x/easylist", "||dup.example^\n");
    std::vector<ads::list_entry> dups;
    auto w = ab::easylist_tempdir_wrapper_factory(inst.temp, "adblock_", {kept, dup}, &dups);
    ASSERT_EQ(dups.size(), 1u);
    EXPECT_EQ(dups[0].id, "x");
    EXPECT_EQ(dups[0].path, dup);  // the set's order: adblock/ sorts before privacy/
    ab::result r;
    w->check(r, req("http://kept.example/"), {"x"});
    EXPECT_EQ(r.list_id, "x");
    w->check(r, req("http://dup.example/"), {"x"});
    EXPECT_EQ(r.list_id, "");
}

TEST(TempdirWrapper, RemovalDoesNotFollowLinks) {
    installation inst;
    auto w = ab::easylist_tempdir_wrapper_factory(inst.temp, "adblock_", {inst.install("a", "||a.example^\n")});
    const std::string folder = dynamic_cast<const ab::easylist_tempdir_wrapper&>(*w).folder();
    const std::string outside = inst.root.write("outside/keep.txt", "keep");
    fs::create_directory_symlink(fs::path(outside).parent_path(), folder + "/link");
    fs::create_symlink(outside, folder + "/file_link");
    fs::create_directories(folder + "/nested/deeper");
    std::ofstream(folder + "/nested/deeper/f") << "x";
    w.reset();
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
    EXPECT_TRUE(fs::exists(outside));
}

TEST(TempdirWrapper, FolderRemovedByOthersIsNoError) {
    installation inst;
    auto w = ab::easylist_tempdir_wrapper_factory(inst.temp, "adblock_", {inst.install("a", "||a.example^\n")});
    fs::remove_all(dynamic_cast<const ab::easylist_tempdir_wrapper&>(*w).folder());
    EXPECT_NO_THROW(w.reset());
    EXPECT_TRUE(private_folders(inst.temp).empty());
}

TEST(TempdirWrapper, ConstructionErrors) {
    installation inst;
    const std::string list = inst.install("a", "||a.example^\n");
    const auto names_operation_and = [](const std::string& error, const std::string& op, const std::string& path) {
        return error.find(op) != std::string::npos && error.find(path) != std::string::npos;
    };
    // No temp folder: the new folder cannot be made.
    const std::string missing = inst.root.path().string() + "/var/none";
    std::string e = error_of([&] { ab::easylist_tempdir_wrapper_factory(missing, "adblock_", {list}); });
    EXPECT_TRUE(names_operation_and(e, "create_directory", missing + "/adblock_")) << e;
    // The temp path is a file: the status of the new folder cannot be read.
    e = error_of([&] { ab::easylist_tempdir_wrapper_factory(list, "adblock_", {list}); });
    EXPECT_TRUE(names_operation_and(e, "exists", list + "/adblock_")) << e;
    // A list that cannot be copied names both paths; the half-made folder goes at once, so reloads
    // that keep failing leave nothing behind.
    const std::string gone = inst.root.path().string() + "/var/spool/adblock/gone/easylist";
    e = error_of([&] { ab::easylist_tempdir_wrapper_factory(inst.temp, "adblock_", {list, gone}); });
    EXPECT_TRUE(names_operation_and(e, "copy_file", gone)) << e;
    EXPECT_NE(e.find("gone.easylist"), std::string::npos) << e;
    EXPECT_TRUE(private_folders(inst.temp).empty());
}

TEST(Kernels, TwoInstalledListsAnswerFromEightThreads) {
    installation inst;
    const std::set<std::string> paths = {
        inst.install("easylist", "||ads.example^\n##.banner\n###ad_box\nexample.com#@#.banner\n"),
        inst.install("extra", "/track.gif\n##.banner\nshop.org###promo\n"),
    };
    std::vector<ads::list_entry> entries;
    for (const auto& p : paths) entries.push_back({ads::list_id_of(p), p});
    auto urls = ab::easylist_tempdir_wrapper_factory(inst.temp, "adblock_", paths);
    auto hiding = ah::kernel_factory(entries);
    const std::set<std::string> enabled = {"easylist", "extra"};

    struct url_case {
        ab::request r;
        std::string list;
    };
    const std::vector<url_case> url_cases = {
        {req("http://ads.example/a.js"), "easylist"},
        {req("http://cdn.example/track.gif"), "extra"},
        {req("http://cdn.example/page.html"), ""},
    };
    struct hide_case {
        std::string host;
        flt::htm::element e;
        std::string list;
    };
    const std::vector<hide_case> hide_cases = {
        {"news.org", elem({}, {"banner"}), "easylist"},
        {"example.com", elem({}, {"banner"}), "extra"},
        {"www.shop.org", elem({"promo"}, {}), "extra"},
        {"other.org", elem({"promo"}, {"x"}), ""},
        {"other.org", elem({"ad_box"}, {}), "easylist"},
    };
    constexpr int threads = 8, rounds = 2000;
    std::atomic<int> wrong{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            ab::result r;
            ah::answer a;
            for (int i = 0; i < rounds; ++i) {
                const auto& u = url_cases[(i + t) % url_cases.size()];
                urls->check(r, u.r, enabled);
                if (r.list_id != u.list) ++wrong;
                const auto& h = hide_cases[(i + t) % hide_cases.size()];
                hiding->check(a, h.host, h.e, enabled);
                if (a.list != h.list) ++wrong;
            }
        });
    for (auto& th : pool) th.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(queries_of(*urls), std::uint64_t(threads) * rounds);
    EXPECT_EQ(queries_of(*hiding), std::uint64_t(threads) * rounds);
    ASSERT_EQ(private_folders(inst.temp).size(), 1u);
    urls.reset();
    EXPECT_TRUE(private_folders(inst.temp).empty());
}
