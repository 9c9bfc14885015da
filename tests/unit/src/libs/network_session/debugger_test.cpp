#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "libs/network_session/debugger.hpp"
#include "libs/workers/pool.hpp"
#include "tests/unit/support/temp_dir.hpp"

namespace {

using testing::MatchesRegex;

struct temp_folder {
    std::filesystem::path path;
    temp_folder() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "ostrany-debug-XXXXXX").string();
        path = ostrany::test::made_temp_folder(tmpl.data());
    }
    ~temp_folder() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::filesystem::path file(std::uint64_t id) const { return path / ("session" + std::to_string(id) + ".debug"); }
};

std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

network::debug_options level(int flags, std::set<std::string> includes = {}, std::set<std::string> excludes = {}) {
    network::debug_options o;
    o.flags = flags;
    o.includes = std::move(includes);
    o.excludes = std::move(excludes);
    return o;
}

constexpr network::debug_location here{"network::session::~session", "/build/tree/src/libs/network_session/session.cpp", 50};

TEST(DebugLocation, ShortUnitAndFunctionNames) {
    struct row {
        const char* file;
        int line;
        const char* function;
        const char* expected;
    } rows[] = {
        {"/x/src/libs/network_session/session.cpp", 50, "network::session::~session", "session(50) | ~session"},
        {"network_session\\session", 7, "network::a::b", "session(7) | b"},
        {"plain", 1, "f", "plain(1) | f"},
        {"unit.cpp", 2, "no_colons", "unit(2) | no_colons"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(network::debugger::format_location(r.file, r.line, r.function), r.expected) << r.file;
}

TEST(Debugger, LevelThreeWritesEveryRecordInTheLineFormat) {
    temp_folder dir;
    {
        network::debugger d(17, dir.path.string(), level(3));
        EXPECT_TRUE(d.enabled());
        d.write(here, "session 17 constructed");
        d.write(here, "client >>> GET / HTTP/1.1\r\nHost: a\r\n\r\n");
        d.write(here, "session 17 destroyed");
    }
    const auto text = read(dir.file(17));
    std::istringstream lines(text);
    std::string first;
    std::getline(lines, first);
    EXPECT_THAT(first, MatchesRegex(R"(\[[0-9]{4}-[A-Z][a-z]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\] [0-9]+ \| session\(50\) \| ~session \| session 17 constructed)"));
    // Raw data keeps its own line breaks; the last record is the destruction.
    EXPECT_THAT(text, testing::HasSubstr("| client >>> GET / HTTP/1.1\r\nHost: a\r\n\r\n\n"));
    EXPECT_THAT(text, testing::EndsWith("| session 17 destroyed\n"));
    struct stat st{};
    ASSERT_EQ(::stat(dir.file(17).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Debugger, LevelZeroRecordsNothing) {
    temp_folder dir;
    {
        network::debugger d(1, dir.path.string(), level(0));
        EXPECT_FALSE(d.enabled());
        d.write(here, "x");
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file(1)));
}

TEST(Debugger, SelectionByHost) {
    struct row {
        network::debug_options options;
        std::string host;
        bool selected;
    } rows[] = {
        {level(1, {"example.org"}), "example.org", true},
        {level(1, {"example.org"}), "www.example.org", false},
        {level(1, {"example.org"}), "EXAMPLE.org", false},
        {level(2, {}, {}), "anything", true},
        {level(2, {}, {"example.org"}), "example.org", false},
        {level(3), "x", true},
    };
    for (auto& r : rows) {
        temp_folder dir;
        {
            network::debugger d(5, dir.path.string(), r.options);
            d.write(here, "record");
            d.select_by_host(r.host);
            EXPECT_EQ(d.selected(), r.selected) << r.host << " level " << r.options.flags;
        }
        EXPECT_EQ(std::filesystem::exists(dir.file(5)), r.selected) << r.host;
    }
}

TEST(Debugger, UnselectedSessionAndMissingFolderWriteNoFile) {
    temp_folder dir;
    { network::debugger d(9, dir.path.string(), level(2)); d.write(here, "never selected"); }
    EXPECT_FALSE(std::filesystem::exists(dir.file(9)));
    { network::debugger d(9, (dir.path / "gone").string(), level(3)); d.write(here, "x"); }
    EXPECT_FALSE(std::filesystem::exists(dir.path / "gone"));
}

TEST(Debugger, AnEarlierFileOfTheSameIdIsReplaced) {
    temp_folder dir;
    std::ofstream(dir.file(3)) << "old contents that are much longer than the new record\n";
    { network::debugger d(3, dir.path.string(), level(3)); d.write(here, "new"); }
    EXPECT_THAT(read(dir.file(3)), MatchesRegex(R"(\[.*\] [0-9]+ \| session\(50\) \| ~session \| new
)"));
}

TEST(Debugger, RecordsOfOneSessionAreCapped) {
    temp_folder dir;
    {
        network::debugger d(4, dir.path.string(), level(3));
        for (int i = 0; i < 10050; ++i) d.write(here, "r");
    }
    const auto text = read(dir.file(4));
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 10000);
    EXPECT_THAT(text, testing::EndsWith("later records of this session are dropped\n"));
}

std::shared_ptr<workers::pool> small_pool(std::size_t threads, std::size_t queue) {
    workers::settings s;
    s.threads = threads;
    s.queue = queue;
    return workers::make_pool(s);
}

// True once `file` exists (it appears whole), within five seconds.
bool appears(const std::filesystem::path& file) {
    for (int i = 0; i < 500; ++i) {
        if (std::filesystem::exists(file)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(Debugger, AWorkerWritesTheFileWhole) {
    temp_folder dir;
    auto pool = small_pool(1, 8);
    std::promise<void> release, busy;
    auto held = release.get_future().share();
    ASSERT_TRUE(pool->try_submit([held, &busy] {
        busy.set_value();
        held.wait();
    }));
    busy.get_future().wait();  // the one worker is busy
    { network::debugger d(6, dir.path.string(), level(3)); d.write_on(pool); d.write(here, "on a worker"); }
    // The job waits behind the busy worker: the session's end wrote nothing itself.
    EXPECT_FALSE(std::filesystem::exists(dir.file(6)));
    release.set_value();
    ASSERT_TRUE(appears(dir.file(6)));
    EXPECT_THAT(read(dir.file(6)), MatchesRegex(R"(\[.*\] [0-9]+ \| session\(50\) \| ~session \| on a worker
)"));
    struct stat st{};
    ASSERT_EQ(::stat(dir.file(6).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    pool->stop();
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 1);  // no part file is left
}

TEST(Debugger, QueuedFilesAreWrittenWhenThePoolStopsOrRefuses) {
    temp_folder dir;
    auto pool = small_pool(1, 1);
    std::promise<void> release, busy;
    auto held = release.get_future().share();
    ASSERT_TRUE(pool->try_submit([held, &busy] {
        busy.set_value();
        held.wait();
    }));
    busy.get_future().wait();
    { network::debugger d(7, dir.path.string(), level(3)); d.write_on(pool); d.write(here, "queued"); }
    // The queue is full now: this one is refused and written by the ending session itself.
    { network::debugger d(8, dir.path.string(), level(3)); d.write_on(pool); d.write(here, "refused"); }
    EXPECT_THAT(read(dir.file(8)), testing::HasSubstr("| refused\n"));
    EXPECT_FALSE(std::filesystem::exists(dir.file(7)));
    // Stopping drops the queued job, which writes as it goes; the busy worker is let go once it has.
    std::thread releaser([&] {
        appears(dir.file(7));
        release.set_value();
    });
    pool->stop();
    releaser.join();
    EXPECT_THAT(read(dir.file(7)), testing::HasSubstr("| queued\n"));
}

TEST(MaskCredentials, SecretValuesAreMasked) {
    struct row {
        const char* in;
        const char* out;
    } rows[] = {
        {"Proxy-Authorization: Basic dXNlcjpwYXNz\r\n", "Proxy-Authorization: *** masked ***\r\n"},
        {"authorization: Bearer abc\r\n", "authorization: *** masked ***\r\n"},
        {"Cookie: sid=1; x=2\r\n", "Cookie: *** masked ***\r\n"},
        {"Set-Cookie: sid=1\n", "Set-Cookie: *** masked ***\n"},
        {"Proxy-Authenticate: Negotiate YIIabc==\r\n", "Proxy-Authenticate: Negotiate *** masked ***\r\n"},
        {"Proxy-Authenticate: Basic realm=\"x\"\r\n", "Proxy-Authenticate: Basic realm=\"x\"\r\n"},
        {"Host: cookie.example\r\nX-Cookie: 1\r\n", "Host: cookie.example\r\nX-Cookie: 1\r\n"},
        {"GET / HTTP/1.1\r\nCookie: a\r\n\r\nbody", "GET / HTTP/1.1\r\nCookie: *** masked ***\r\n\r\nbody"},
        // heads that fail to parse: another reader may still take the credentials from them
        {"Proxy-Authorization : Basic c2VjcmV0\r\n", "Proxy-Authorization : *** masked ***\r\n"},
        {" proxy-authorization\t: Basic c2VjcmV0\r\n", " proxy-authorization\t: *** masked ***\r\n"},
        {"Proxy-Authorization: Basic\r\n c2VjcmV0\r\n\tc2VjcmV0\r\nX: 1\r\n",
         "Proxy-Authorization: *** masked ***\r\n *** masked ***\r\n\t*** masked ***\r\nX: 1\r\n"},
        {"X: 1\rProxy-Authorization: Basic c2VjcmV0\r\n", "X: 1\rProxy-Authorization: *** masked ***\r\n"},
        {"X: 1\rCookie: a\r b\rY: 2", "X: 1\rCookie: *** masked ***\r *** masked ***\rY: 2"},
        {"Authorization: a\n\n c2VjcmV0", "Authorization: *** masked ***\n\n c2VjcmV0"},  // the head ended
        {"WWW-Authenticate: Negotiate\r\n YIIabc==\r\n", "WWW-Authenticate: Negotiate *** masked ***\r\n *** masked ***\r\n"},
        {"Proxy-Authenticate: Basic\r\n realm=x\r\n", "Proxy-Authenticate: Basic\r\n realm=x\r\n"},
    };
    for (const auto& r : rows) EXPECT_EQ(network::mask_credentials(r.in), r.out) << r.in;
}

}  // namespace
