#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "include.core/records/flow.hpp"
#include "libs/history/collector.hpp"
#include "tests/unit/src/libs/history/temp_folder.hpp"
#include "tests/unit/support/error_of.hpp"

namespace {

using history_test::lines_of;
using history_test::read_all;

// Every line of every access log in the folder, file by file in name order.
std::vector<std::string> all_lines(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> files;
    if (std::filesystem::is_directory(folder))
        for (const auto& e : std::filesystem::directory_iterator(folder))
            if (e.is_regular_file()) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    std::vector<std::string> out;
    for (const auto& f : files)
        for (auto& l : lines_of(read_all(f))) out.push_back(std::move(l));
    return out;
}

network::flow numbered(std::uint64_t id) {
    network::flow f;
    f.id = id;
    f.style = br::proxy_style;
    return f;
}

void add_numbered(history::collector& c, std::uint64_t from, std::uint64_t to) {
    for (std::uint64_t i = from; i < to; ++i) c.add(1, numbered(i));
}

// The flow ids of the lines, which must all be valid JSON.
std::vector<std::uint64_t> ids_of(const std::vector<std::string>& lines) {
    std::vector<std::uint64_t> ids;
    for (const auto& l : lines) ids.push_back(boost::json::parse(l).at("flow").at("id").to_number<std::uint64_t>());
    return ids;
}

std::vector<std::uint64_t> range(std::uint64_t from, std::uint64_t to) {
    std::vector<std::uint64_t> v;
    for (auto i = from; i < to; ++i) v.push_back(i);
    return v;
}

TEST(AccessLogCollector, RefusesAnEmptyFolder) {
    EXPECT_EQ(ostrany::test::error_of([] { history::collector_factory::construct(""); }),
              "history - access log is empty");
}

TEST(AccessLogCollector, LinesAreWrittenWhileRunningWithTheCallersThreadAndSession) {
    history_test::temp_folder dir;
    auto c = history::collector_factory::construct((dir.path / "log").string());
    c->add(99, numbered(1));
    std::vector<std::string> lines;
    for (int i = 0; i < 50 && lines.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        lines = all_lines(dir.path / "log");
    }
    ASSERT_EQ(lines.size(), 1u);
    const auto v = boost::json::parse(lines[0]);
    EXPECT_EQ(v.at("session").as_int64(), 99);
    EXPECT_EQ(v.at("thread").as_int64(), static_cast<std::int64_t>(::gettid()));
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    EXPECT_EQ(v.at("hostname").as_string(), host);
}

TEST(AccessLogCollector, StopWritesEveryQueuedLine) {
    history_test::temp_folder dir;
    auto c = history::collector_factory::construct(dir.path.string());
    add_numbered(*c, 0, 30000);
    c.reset();
    EXPECT_EQ(ids_of(all_lines(dir.path)), range(0, 30000));
}

TEST(AccessLogCollector, LinesFromManyThreadsAreWholeAndNoneIsLost) {
    history_test::temp_folder dir;
    auto c = history::collector_factory::construct(dir.path.string());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back([&, t] { add_numbered(*c, t * 5000, (t + 1) * 5000); });
    for (auto& t : threads) t.join();
    c.reset();
    auto ids = ids_of(all_lines(dir.path));
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, range(0, 20000));
}

// A folder where today's file belongs makes every write fail until it is removed.
struct blocked_log {
    history_test::temp_folder dir;
    std::filesystem::path blocker;
    blocked_log() {
        const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
        std::tm tm{};
        localtime_r(&now, &tm);
        char name[64];
        std::strftime(name, sizeof name, "%Y-%m-%d.access.log", &tm);
        blocker = dir.path / name;
        std::filesystem::create_directory(blocker);
    }
};

TEST(AccessLogCollector, LinesThatFailToWriteAreRetriedUntilTheyAreWritten) {
    blocked_log log;
    auto c = history::collector_factory::construct(log.dir.path.string());
    add_numbered(*c, 0, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(800));  // at least one failed attempt
    add_numbered(*c, 10, 20);
    std::filesystem::remove(log.blocker);
    std::vector<std::string> lines;
    for (int i = 0; i < 60 && lines.size() < 20; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        lines = all_lines(log.dir.path);
    }
    EXPECT_EQ(ids_of(lines), range(0, 20));
}

TEST(AccessLogCollector, AFullQueueDropsNewLinesAndKeepsTheOldOnes) {
    blocked_log log;
    auto c = history::collector_factory::construct(log.dir.path.string());
    add_numbered(*c, 0, 100000);
    add_numbered(*c, 100000, 100050);  // beyond the cap
    std::filesystem::remove(log.blocker);
    c.reset();
    const auto ids = ids_of(all_lines(log.dir.path));
    EXPECT_EQ(ids, range(0, 100000));
}

// A flow whose line is about `url_bytes` long: the size a line reaches when a request carries a huge URL.
network::flow numbered_long(std::uint64_t id, std::size_t url_bytes) {
    network::flow f = numbered(id);
    f.request = std::make_shared<br::request>();
    f.request->url.assign(url_bytes, 'u');
    return f;
}

// The default logger's lines while it lives.
struct captured_log {
    std::ostringstream out;
    std::shared_ptr<spdlog::logger> previous = spdlog::default_logger();
    captured_log() {
        spdlog::set_default_logger(
            std::make_shared<spdlog::logger>("capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(out)));
    }
    ~captured_log() { spdlog::set_default_logger(previous); }
    std::size_t count(const std::string& text) const {
        const std::string all = out.str();
        std::size_t n = 0;
        for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
        return n;
    }
};

TEST(AccessLogCollector, AFailingDiskHoldsAtMost64MiBOfLines) {
    constexpr std::size_t cap = std::size_t{64} << 20;
    constexpr std::size_t url = 384 << 10;
    captured_log log;
    blocked_log blocked;
    auto c = history::collector_factory::construct(blocked.dir.path.string());
    for (std::uint64_t i = 0; i < 200; ++i) c->add(1, numbered_long(i, url));  // 75 MiB of lines
    std::filesystem::remove(blocked.blocker);
    // The writer retries within half a second; wait until the file stops growing.
    std::uintmax_t size = 0;
    for (int i = 0, still = 0; i < 100 && still < 4; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::error_code ec;
        const auto now = std::filesystem::file_size(blocked.blocker, ec);
        still = (!ec && now == size && now > 0) ? still + 1 : 0;
        if (!ec) size = now;
    }
    const auto lines = all_lines(blocked.dir.path);
    // The oldest lines are kept up to the byte cap; the newer ones were dropped.
    const auto ids = ids_of(lines);
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(ids, range(0, ids.size()));
    std::size_t bytes = 0;
    for (const auto& l : lines) bytes += l.size() + 2;
    EXPECT_LE(bytes, cap);
    EXPECT_GT(bytes + lines.front().size() + 2, cap);
    // One line for the streak of drops, and one with their count once lines are taken again.
    EXPECT_EQ(log.count("dropping new lines"), 1u);
    c->add(1, numbered(1000));
    EXPECT_EQ(log.count("accepts lines again, " + std::to_string(200 - ids.size()) + " lines were dropped"), 1u);
    c.reset();
    EXPECT_EQ(ids_of(all_lines(blocked.dir.path)).back(), 1000u);
}

}  // namespace
