#include "libs.core/av/engine.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "tests/unit/support/error_of.hpp"

namespace fs = std::filesystem;
using ostrany::test::error_of;

namespace {

const std::string testdata = OSTRANY_TESTDATA_DIR "/clamav";

// The ClamAV test signatures come from the shared peer data beside the project.
#define SKIP_WITHOUT_TESTDATA() \
    if (!fs::exists(testdata)) GTEST_SKIP() << "shared test data not found: " << testdata

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

const std::string& eicar() {
    static const std::string text = read_file(testdata + "/eicar.txt");
    return text;
}

// A one-entry zip archive, its member stored or deflated.
std::string zip_of(const std::string& name, const std::string& data, bool deflated) {
    std::string packed = data;
    if (deflated) {
        z_stream z{};
        deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
        packed.resize(deflateBound(&z, data.size()));
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        z.avail_in = static_cast<uInt>(data.size());
        z.next_out = reinterpret_cast<Bytef*>(packed.data());
        z.avail_out = static_cast<uInt>(packed.size());
        deflate(&z, Z_FINISH);
        packed.resize(z.total_out);
        deflateEnd(&z);
    }
    const auto crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()),
                                                      static_cast<uInt>(data.size())));
    auto le = [](std::string& out, std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    const std::uint32_t method = deflated ? 8 : 0;
    std::string local;
    le(local, 0x04034b50, 4);
    le(local, 20, 2);  // version needed
    le(local, 0, 2);   // flags
    le(local, method, 2);
    le(local, 0, 4);  // time and date
    le(local, crc, 4);
    le(local, static_cast<std::uint32_t>(packed.size()), 4);
    le(local, static_cast<std::uint32_t>(data.size()), 4);
    le(local, static_cast<std::uint32_t>(name.size()), 2);
    le(local, 0, 2);
    local += name + packed;
    std::string central;
    le(central, 0x02014b50, 4);
    le(central, 20, 2);
    le(central, 20, 2);
    le(central, 0, 2);
    le(central, method, 2);
    le(central, 0, 4);
    le(central, crc, 4);
    le(central, static_cast<std::uint32_t>(packed.size()), 4);
    le(central, static_cast<std::uint32_t>(data.size()), 4);
    le(central, static_cast<std::uint32_t>(name.size()), 2);
    le(central, 0, 2);  // extra
    le(central, 0, 2);  // comment
    le(central, 0, 2);  // disk
    le(central, 0, 2);  // internal attributes
    le(central, 0, 4);  // external attributes
    le(central, 0, 4);  // offset of the local header
    central += name;
    std::string end;
    le(end, 0x06054b50, 4);
    le(end, 0, 4);
    le(end, 1, 2);
    le(end, 1, 2);
    le(end, static_cast<std::uint32_t>(central.size()), 4);
    le(end, static_cast<std::uint32_t>(local.size()), 4);
    le(end, 0, 2);
    return local + central + end;
}

// A root folder whose name starts "clamav-" (so official-only loading accepts the unsigned test
// databases of its db folder) or not, with db and tmp inside; removed at the end.
class root_folder {
public:
    explicit root_folder(const std::string& prefix) {
        std::string t = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
        if (!::mkdtemp(t.data())) throw std::runtime_error("mkdtemp");
        path_ = t;
        fs::create_directories(db());
        fs::create_directories(tmp());
    }
    ~root_folder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    root_folder(const root_folder&) = delete;
    root_folder& operator=(const root_folder&) = delete;

    fs::path db() const { return path_ / "db"; }
    fs::path tmp() const { return path_ / "tmp"; }
    const fs::path& path() const { return path_; }

    void add_database(const std::string& name) const { fs::copy_file(testdata + "/db/" + name, db() / name); }

    av::library_settings settings() const {
        av::library_settings s;
        s.ddir = db().string();
        s.tdir = tmp().string();
        return s;
    }

private:
    fs::path path_;
};

std::shared_ptr<av::scanner> scanner_over(const av::library_settings& settings) {
    return av::scanner_factory::construct(av::library_factory::init(settings));
}

TEST(AvSettings, DefaultsAreTheServiceFlagsAndGiveItsLoadAndScanOptions) {
    const av::library_settings s;
    const std::uint8_t flags[] = {s.phishing,  s.phishing_urls, s.official_only, s.bytecode,
                                  s.keep_temp, s.force_to_disk, s.all_match,     s.scan_archives};
    const std::uint8_t expected[] = {1, 1, 1, 1, 0, 0, 0, 1};
    EXPECT_TRUE(std::equal(std::begin(flags), std::end(flags), std::begin(expected)));
    EXPECT_EQ(av::load_options(s), 0x2u + 0x8u + 0x1000u + 0x2000u);
    const auto o = av::scan_options_of(s);
    EXPECT_EQ(o.general, 0u);
    EXPECT_EQ(o.parse, 1u);
    EXPECT_EQ(o.heuristic + o.mail + o.dev, 0u);
}

TEST(AvLibrary, FolderChecksNameTheFirstBadFolder) {
    root_folder root("clamav-lib-");
    write_file(root.path() / "plain-file", "x");
    const std::string missing = (root.path() / "missing").string();
    const std::string file = (root.path() / "plain-file").string();
    const std::string temp_text = "av::library_factory::init - path to temp folder is not valid ";
    const std::string defs_text = "av::library_factory::init - path to definitions folder is not valid ";
    struct row {
        std::string ddir, tdir, error;
    } rows[] = {
        {missing, missing, temp_text + missing},  // the temporary folder is checked first
        {root.db().string(), file, temp_text + file},
        {missing, root.tmp().string(), defs_text + missing},
        {file, root.tmp().string(), defs_text + file},
    };
    for (const auto& r : rows) {
        av::library_settings s;
        s.ddir = r.ddir;
        s.tdir = r.tdir;
        EXPECT_EQ(error_of([&] { av::library_factory::init(s); }), r.error) << r.ddir << " " << r.tdir;
    }

    // Links that lead to folders count as folders.
    fs::create_directory_symlink(root.db(), root.path() / "db-link");
    fs::create_directory_symlink(root.tmp(), root.path() / "tmp-link");
    av::library_settings s;
    s.ddir = (root.path() / "db-link").string();
    s.tdir = (root.path() / "tmp-link").string();
    const auto lib = av::library_factory::init(s);
    EXPECT_EQ(lib->settings().ddir, s.ddir);
    EXPECT_EQ(lib->settings().official_only, 1);
}

TEST(AvScanner, LoadFailuresGiveTheLibrarysCodeAndText) {
    SKIP_WITHOUT_TESTDATA();
    root_folder plain("avplain-");
    ASSERT_EQ(plain.path().string().find("clamav-"), std::string::npos);
    plain.add_database("eicar-test.hdb");
    // Official-only loading skips the unsigned database of a folder outside a "clamav-" path.
    EXPECT_EQ(error_of([&] { scanner_over(plain.settings()); }),
              "av::scanner - cannot load definition database from " + plain.db().string() +
                  ", error: 8, msg: Can't open file or directory");
    // The same folder loads once the flag is off: the flag is what decides.
    auto open = plain.settings();
    open.official_only = 0;
    EXPECT_EQ(error_of([&] { scanner_over(open); }), "");

    root_folder broken("clamav-broken-");
    write_file(broken.db() / "broken.ndb", "Broken.Sig:0:0:zz-not-hex\n");
    EXPECT_EQ(error_of([&] { scanner_over(broken.settings()); }),
              "av::scanner - cannot load definition database from " + broken.db().string() +
                  ", error: 4, msg: Malformed database");

    root_folder empty("clamav-empty-");
    EXPECT_EQ(error_of([&] { scanner_over(empty.settings()); }),
              "av::scanner - cannot load definition database from " + empty.db().string() +
                  ", error: 8, msg: Can't open file or directory");
}

TEST(AvScanner, CountsTheLoadedSignatures) {
    SKIP_WITHOUT_TESTDATA();
    root_folder root("clamav-count-");
    for (const char* name : {"eicar-test.hdb", "eicar-test.hsb", "eicar-test.ndb"}) root.add_database(name);
    const auto s = av::scanner1(av::library_factory::init(root.settings()));
    EXPECT_EQ(s.signatures(), 3u);
}

struct scan_case {
    const char* what;
    std::vector<std::string> databases;
    std::string bytes;
    bool safe;
    std::string reason;
};

TEST(AvScanner, BuffersAndFilesGiveTheSameVerdicts) {
    SKIP_WITHOUT_TESTDATA();
    const std::string hdb = "Test.EICAR.HDB.UNOFFICIAL";
    const std::vector<scan_case> cases = {
        {"eicar by its digest", {"eicar-test.hdb"}, eicar(), false, hdb},
        {"eicar by its hash of SHA-256", {"eicar-test.hsb"}, eicar(), false, "Test.EICAR.HSB.UNOFFICIAL"},
        {"a line feed more misses the digest", {"eicar-test.hdb"}, eicar() + "\n", true, ""},
        {"but not the body signature", {"eicar-test.ndb"}, eicar() + "\n", false, "Test.EICAR.NDB.UNOFFICIAL"},
        {"a stored zip", {"eicar-test.hdb"}, zip_of("eicar.txt", eicar(), false), false, hdb},
        {"a deflated zip", {"eicar-test.hdb"}, zip_of("eicar.txt", eicar(), true), false, hdb},
        {"plain text", {"eicar-test.hdb", "eicar-test.ndb"}, std::string(5000, 'a'), true, ""},
    };
    for (const auto& c : cases) {
        root_folder root("clamav-scan-");
        for (const auto& db : c.databases) root.add_database(db);
        const auto s = scanner_over(root.settings());
        const auto b = s->scan_buffer(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(b.safe, c.safe) << c.what;
        EXPECT_EQ(b.reason, c.reason) << c.what;
        write_file(root.path() / "sample", c.bytes);
        const auto f = s->scan_file((root.path() / "sample").string());
        EXPECT_EQ(f.safe, c.safe) << c.what << " (file)";
        EXPECT_EQ(f.reason, c.reason) << c.what << " (file)";
    }
}

TEST(AvScanner, ArchivesAreOpenedOnlyWithTheArchiveFlag) {
    SKIP_WITHOUT_TESTDATA();
    root_folder root("clamav-archive-");
    root.add_database("eicar-test.hdb");
    auto settings = root.settings();
    settings.scan_archives = 0;
    const auto s = scanner_over(settings);
    const std::string zip = zip_of("eicar.txt", eicar(), true);
    const auto r = s->scan_buffer(zip.data(), zip.size());
    EXPECT_TRUE(r.safe);
    EXPECT_EQ(r.reason, "");
}

TEST(AvScanner, BuffersWithNothingToScanOrNoMap) {
    SKIP_WITHOUT_TESTDATA();
    root_folder root("clamav-buffers-");
    root.add_database("eicar-test.hdb");
    const auto s = scanner_over(root.settings());
    const auto empty = s->scan_buffer(eicar().data(), 0);
    EXPECT_TRUE(empty.safe);
    EXPECT_EQ(empty.reason, "");
    // Bytes that cannot be mapped were never scanned, and are not called clean.
    const auto unmapped = s->scan_buffer(nullptr, 68);
    EXPECT_TRUE(unmapped.safe);
    EXPECT_EQ(unmapped.reason, "error: cannot map buffer");
    const auto name = s->scan_name("eicar.txt");
    EXPECT_TRUE(name.safe);
    EXPECT_EQ(name.reason, "");
}

TEST(AvScanner, FilesThatCannotBeOpenedGiveTheOpenError) {
    SKIP_WITHOUT_TESTDATA();
    root_folder root("clamav-files-");
    root.add_database("eicar-test.hdb");
    const auto s = scanner_over(root.settings());
    write_file(root.path() / "eicar.txt", eicar());
    fs::create_symlink(root.path() / "eicar.txt", root.path() / "link");
    ASSERT_EQ(::mkfifo((root.path() / "fifo").c_str(), 0600), 0);
    for (const char* name : {"missing", "link", "fifo", "db"}) {
        const auto r = s->scan_file((root.path() / name).string());
        EXPECT_TRUE(r.safe) << name;
        EXPECT_EQ(r.reason, "error 8") << name;
    }
    EXPECT_FALSE(s->scan_file((root.path() / "eicar.txt").string()).safe);
}

TEST(AvScanner, ScansFinishOnTheEngineTheyTookWhileANewScannerIsPublished) {
    SKIP_WITHOUT_TESTDATA();
    root_folder first("clamav-first-");
    first.add_database("eicar-test.hdb");
    root_folder second("clamav-second-");
    second.add_database("eicar-test.ndb");
    const auto lib = av::library_factory::init(first.settings());
    av::set_current_scanner(av::scanner_factory::construct(lib));
    const std::string hdb = "Test.EICAR.HDB.UNOFFICIAL";
    const std::string ndb = "Test.EICAR.NDB.UNOFFICIAL";
    const std::string body = eicar() + "\n" + eicar();  // big enough to scan for a moment; the digest misses

    std::atomic<bool> published{false};
    std::atomic<int> wrong{0}, before{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            // Scans go on until this thread has run 50 on the new scanner.
            for (int after = 0; after < 50;) {
                const bool was_published = published;
                auto s = av::current_scanner();
                const auto a = s->scan_buffer(eicar().data(), eicar().size());
                const auto b = s->scan_buffer(body.data(), body.size());
                // Both answers come from one engine: the digest one (body clean) or the body one.
                const bool old_engine = a.reason == hdb && b.safe;
                const bool new_engine = a.reason == ndb && b.reason == ndb;
                if (!old_engine && !new_engine) ++wrong;
                if (was_published) {
                    if (!new_engine) ++wrong;  // a scanner taken after the swap is the new one
                    ++after;
                } else {
                    ++before;
                }
            }
        });
    }
    // The new scanner is built and published while every thread scans on the old one.
    while (before < 80) std::this_thread::yield();
    auto fresh = av::scanner_factory::construct(av::library_factory::init(second.settings()));
    av::set_current_scanner(fresh);
    published = true;
    fresh.reset();  // the slot is its only owner now, beside running scans
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong, 0);

    av::set_current_scanner(nullptr);
    EXPECT_EQ(av::current_scanner(), nullptr);
}

}  // namespace
