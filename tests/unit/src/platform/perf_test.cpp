#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/perf.hpp"

namespace fs = std::filesystem;
using namespace platform::perf;

namespace {

constexpr counter_info sample_counters[] = {
    {1, counter_type::raw32, "Things Done", "How many things\nwere done \\ so far"},
    {2, counter_type::rate32, "Things Per Second", ""},
    {3, counter_type::average_timer, "Thing Average Time (ms)", "Average time of a thing"},
    {4, counter_type::average_base, "Thing Average Time (Operations)", "Base counter"},
    {5, counter_type::raw64, "Bytes Held", "Bytes", true},
    {6, counter_type::rate32, "Retries Per Second", ""},
};
constexpr counter_set_info sample_set{"{11111111-2222-3333-4444-555555555555}", "Sample - Things", "Sample counters",
                                      sample_counters};

std::string read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

TEST(PerfProvider, RefusesTemplatesThatCannotBePublished) {
    constexpr counter_info gap[] = {{1, counter_type::raw32, "A", ""}, {3, counter_type::raw32, "B", ""}};
    constexpr counter_info lone_base[] = {{1, counter_type::raw32, "A", ""}, {2, counter_type::average_base, "B", ""}};
    constexpr counter_info timer_without_base[] = {{1, counter_type::average_timer, "A", ""},
                                                   {2, counter_type::raw32, "B", ""}};
    constexpr counter_info same_metric[] = {{1, counter_type::raw32, "Cache Size", ""},
                                            {2, counter_type::raw32, "Cache - Size", ""}};
    constexpr counter_info no_word[] = {{1, counter_type::raw32, " / ", ""}};
    constexpr counter_info rate_gauge[] = {{1, counter_type::rate32, "Done Per Second", "", true}};
    // "Done" and "Done Total" are both published as ..._done_total.
    constexpr counter_info same_total[] = {{1, counter_type::raw32, "Done", ""}, {2, counter_type::raw32, "Done Total", ""}};
    const counter_set_info cases[] = {
        {"{A}", "Bad - Gap", "", gap},
        {"{B}", "Bad - Base", "", lone_base},
        {"{C}", "Bad - Timer", "", timer_without_base},
        {"{D}", "Bad - Names", "", same_metric},
        {"{E}", "Bad - Word", "", no_word},
        {"{I}", "Bad - Rate Gauge", "", rate_gauge},
        {"{J}", "Bad - Same Total", "", same_total},
    };
    provider p;
    ASSERT_EQ(p.start("{P}"), 0);
    for (const auto& c : cases) EXPECT_EQ(p.set_counter_set_info(c), EINVAL) << c.name;
    EXPECT_EQ(p.set_counter_set_info(sample_set), 0);
    EXPECT_EQ(p.set_counter_set_info(sample_set), EEXIST);
}

TEST(PerfProvider, InstancesNeedARegisteredSetAndAFreeId) {
    provider p;
    instance* i = nullptr;
    EXPECT_EQ(p.create_instance(sample_set.guid, "Total", 1, i), ENODEV);
    ASSERT_EQ(p.start("{P}"), 0);
    EXPECT_EQ(p.start("{P}"), EALREADY);
    EXPECT_EQ(p.create_instance(sample_set.guid, "Total", 1, i), ENOENT);
    ASSERT_EQ(p.set_counter_set_info(sample_set), 0);
    ASSERT_EQ(p.create_instance(sample_set.guid, "Total", 1, i), 0);
    ASSERT_NE(i, nullptr);
    instance* again = nullptr;
    EXPECT_EQ(p.create_instance(sample_set.guid, "Other", 1, again), EEXIST);
    EXPECT_EQ(again, nullptr);
}

TEST(PerfProvider, RendersPrometheusText) {
    provider p;
    ASSERT_EQ(p.start("{P}"), 0);
    ASSERT_EQ(p.set_counter_set_info(sample_set), 0);
    instance* i = nullptr;
    ASSERT_EQ(p.create_instance(sample_set.guid, "To\"tal", 1, i), 0);
    i->add(1, 2);
    i->add(1, 3);
    i->set(5, 1ull << 40);
    i->add(3, 7000);
    i->add(4, 1);
    i->add(99, 1);  // outside the set: ignored
    EXPECT_EQ(p.render(),
              "# Sample - Things {11111111-2222-3333-4444-555555555555}: Sample counters\n"
              // Counts only grow: counters ending in _total, a per-second one among them under a name of
              // its own; a value of now is a gauge. Each comes with its own name and id.
              "# counter 1 \"Things Done\"\n"
              "# HELP sample_things_done_total How many things\\nwere done \\\\ so far\n"
              "# TYPE sample_things_done_total counter\n"
              "sample_things_done_total{instance=\"To\\\"tal\",counter_id=\"1\"} 5\n"
              "# counter 2 \"Things Per Second\"\n"
              "# TYPE sample_things_per_second_total counter\n"
              "sample_things_per_second_total{instance=\"To\\\"tal\",counter_id=\"2\"} 0\n"
              "# counter 3 \"Thing Average Time (ms)\"\n"
              "# HELP sample_things_time_microseconds_total Average time of a thing\n"
              "# TYPE sample_things_time_microseconds_total counter\n"
              "sample_things_time_microseconds_total{instance=\"To\\\"tal\",counter_id=\"3\",unit=\"microseconds\"} 7000\n"
              "# counter 4 \"Thing Average Time (Operations)\"\n"
              "# HELP sample_things_operations_total Base counter\n"
              "# TYPE sample_things_operations_total counter\n"
              "sample_things_operations_total{instance=\"To\\\"tal\",counter_id=\"4\"} 1\n"
              "# counter 5 \"Bytes Held\"\n"
              "# HELP sample_things_bytes_held Bytes\n"
              "# TYPE sample_things_bytes_held gauge\n"
              "sample_things_bytes_held{instance=\"To\\\"tal\",counter_id=\"5\"} 1099511627776\n"
              "# counter 6 \"Retries Per Second\"\n"
              "# TYPE sample_things_retries_per_second_total counter\n"
              "sample_things_retries_per_second_total{instance=\"To\\\"tal\",counter_id=\"6\"} 0\n");
}

TEST(PerfProvider, DeletedInstanceLeavesTheListingButStaysWritable) {
    provider p;
    ASSERT_EQ(p.start("{P}"), 0);
    ASSERT_EQ(p.set_counter_set_info(sample_set), 0);
    instance* i = nullptr;
    ASSERT_EQ(p.create_instance(sample_set.guid, "Total", 1, i), 0);
    p.delete_instance(i);
    i->add(1, 1);  // a late update after deletion must not touch freed memory
    EXPECT_EQ(p.render().find("instance=\"Total\""), std::string::npos);
    // The id is free again.
    instance* j = nullptr;
    EXPECT_EQ(p.create_instance(sample_set.guid, "Total", 1, j), 0);
    EXPECT_EQ(j->value(1), 0u);
}

TEST(PerfProvider, PublishesTheFileAgainAndAgainAndRemovesItAtStop) {
    const fs::path dir = fs::temp_directory_path() / ("ostrany-perf-" + std::to_string(::getpid())) / "run";
    fs::remove_all(dir.parent_path());
    const fs::path file = dir / "counters.prom";
    provider p;
    ASSERT_EQ(p.start("{P}"), 0);
    ASSERT_EQ(p.set_counter_set_info(sample_set), 0);
    instance* i = nullptr;
    ASSERT_EQ(p.create_instance(sample_set.guid, "Total", 1, i), 0);
    i->set(1, 41);
    p.publish(file, std::chrono::milliseconds(20));  // the folder is created on the way
    auto wait_for = [&](const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            if (read_file(file).find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    };
    EXPECT_TRUE(wait_for("counter_id=\"1\"} 41\n"));
    i->add(1, 1);
    EXPECT_TRUE(wait_for("counter_id=\"1\"} 42\n"));
    p.stop();
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(fs::exists(dir / "counters.prom.temp"));
    fs::remove_all(dir.parent_path());
}

TEST(PerfProvider, WriteReportsAFolderThatCannotHoldTheFile) {
    provider p;
    ASSERT_EQ(p.start("{P}"), 0);
    const std::string error = p.write("/nonexistent-ostrany-folder/counters.prom");
    EXPECT_NE(error.find("cannot open /nonexistent-ostrany-folder/counters.prom.temp"), std::string::npos) << error;
}

TEST(PerfInstance, ConcurrentAddsLoseNothing) {
    instance i(sample_set, "Total", 1);
    constexpr int threads = 8;
    constexpr int rounds = 100000;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            for (int r = 0; r < rounds; ++r) {
                i.add(1, 1);
                i.add(5, 3);
            }
        });
    for (auto& t : pool) t.join();
    EXPECT_EQ(i.value(1), std::uint64_t{threads} * rounds);
    EXPECT_EQ(i.value(5), std::uint64_t{threads} * rounds * 3);
}

// Each thread adds into a row of its own: a set still gives the value asked for whatever the rows
// hold, adds of threads long gone still count, and an instance made where an old one was starts at 0.
TEST(PerfInstance, SetsAndAddsOverEveryThreadsRow) {
    instance i(sample_set, "Total", 1);
    std::thread([&] { i.add(1, 7); }).join();
    i.add(1, 5);
    EXPECT_EQ(i.value(1), 12u);
    i.set(1, 100);
    EXPECT_EQ(i.value(1), 100u);
    std::thread([&] { i.add(1, 1); }).join();
    i.add(1, 2);
    EXPECT_EQ(i.value(1), 103u);
    i.set(1, 0);
    EXPECT_EQ(i.value(1), 0u);

    // Several adds through one look-up of the row, in a new thread's row and in one already made: an
    // id outside the set is skipped, and a set still wins over what the rows hold.
    std::thread([&] {
        auto adds = i.adds();
        adds.add(1, 4);
        adds.add(6, 100);
        adds.add(0, 100);
        adds.add(5, 2);
        adds.add(1, 1);
    }).join();
    {
        auto adds = i.adds();
        adds.add(5, 3);
        adds.add(2, 1);
        adds.add(3, 250);
        adds.add(4, 1);
    }
    EXPECT_EQ(i.value(1), 5u);
    EXPECT_EQ(i.value(2), 1u);
    EXPECT_EQ(i.value(3), 250u);
    EXPECT_EQ(i.value(4), 1u);
    EXPECT_EQ(i.value(5), 5u);
    i.set(5, 1);
    i.adds().add(5, 1);
    EXPECT_EQ(i.value(5), 2u);

    std::optional<instance> a;
    a.emplace(sample_set, "A", 2);
    a->add(5, 9);
    const void* where = &*a;
    a.reset();
    a.emplace(sample_set, "B", 3);
    ASSERT_EQ(&*a, where);  // the same memory: only the instance's serial tells them apart
    EXPECT_EQ(a->value(5), 0u);
    a->add(5, 1);
    EXPECT_EQ(a->value(5), 1u);
}

}  // namespace
