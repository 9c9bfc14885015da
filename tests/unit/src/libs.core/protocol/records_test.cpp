// The shared records: verdict, flow and its parts.
#include <gtest/gtest.h>

#include <string>

#include "include.core/records/flow.hpp"

namespace {

TEST(Records, FreshVerdict) {
    br::verdict v;
    EXPECT_EQ(v.blocked, 0u);
    EXPECT_FALSE(v.is_blocked());
    EXPECT_FALSE(v.as_image);
    EXPECT_EQ(v.bypass, 0u);
    EXPECT_EQ(v.filter, 23u);
    EXPECT_TRUE(v.param1.empty() && v.param2.empty() && v.debug.empty());
    v.blocked = 1;
    EXPECT_TRUE(v.is_blocked());
}

TEST(Records, NewFlow) {
    const auto before = network::flow_timings::now();
    network::flow f;
    const auto after = network::flow_timings::now();
    EXPECT_EQ(f.id, 0u);
    EXPECT_EQ(f.style, 0);
    EXPECT_EQ(f.meta, network::flow_meta{});
    EXPECT_GE(f.timings.flow.start, before);
    EXPECT_LE(f.timings.flow.start, after);
    EXPECT_EQ(f.timings.flow.end, 0);
    for (const auto& [key, member] : network::flow_timings::fields()) {
        if (key != "flow") {
            EXPECT_EQ(f.timings.*member, network::timing_pair{}) << key;
        }
    }
    for (std::size_t i = 0; i < network::filter_durations::count; ++i) EXPECT_EQ(f.durations[i], 0);
    EXPECT_FALSE(f.request);
    EXPECT_FALSE(f.response);
}

TEST(Records, TimingOrderAndMilliseconds) {
    const auto fields = network::flow_timings::fields();
    ASSERT_EQ(fields.size(), 15u);
    EXPECT_EQ(fields[0].first, "flow");
    EXPECT_EQ(fields[1].first, "ttfbc");
    EXPECT_EQ(fields[14].first, "download");
    network::timing_pair p{1000, 1000 + 2999999};
    EXPECT_EQ(p.milliseconds(), 2);
    network::timing_pair n{5000000, 0};
    EXPECT_EQ(n.milliseconds(), -5);  // toward zero
}

TEST(Records, FilterDurationKeys) {
    using d = network::filter_durations;
    EXPECT_EQ(d::keys[d::ads], "ads");
    EXPECT_EQ(d::keys[d::cats], "cats");
    EXPECT_EQ(d::keys[d::htm], "htm");
    EXPECT_EQ(d::htm, 21u);
    br::timings t;
    t[d::gsb] = 7;
    EXPECT_EQ(t.ms[14], 7);
    EXPECT_THROW(t[22], std::out_of_range);
}

TEST(Records, FlowCopiesAsAWhole) {
    network::flow a;
    a.id = 3;
    a.meta.user_ip = "10.0.0.1";
    a.request = std::make_shared<br::request>();
    network::flow b;
    b = a;
    EXPECT_EQ(b.id, 3u);
    EXPECT_EQ(b.meta.user_ip, "10.0.0.1");
    EXPECT_EQ(b.request, a.request);
    EXPECT_EQ(b.timings, a.timings);
}

}  // namespace
