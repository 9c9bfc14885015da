// The certification authority's and the origin connections' reports reach the process's counters.
#include <gtest/gtest.h>

#include "libs/crypto_ca/counters.hpp"
#include "libs/kernel_app/counter_sinks.hpp"
#include "libs/network_origin/counters.hpp"
#include "tests/unit/support/perf_values.hpp"

namespace {

const std::string CA = "Ostrany - Certification Authority";
const std::string O = "Ostrany - Origin";

TEST(CounterSinks, AuthorityAndOriginReportsAreCounted) {
    auto counters = perf::counters_factory::create();
    kernel_app::install_counter_sinks();
    auto sink = crypto::counters::installed();
    ASSERT_TRUE(sink);
    sink->certificate_imitated(std::chrono::microseconds(3000));
    sink->certificate_faked(std::chrono::microseconds(5000));
    sink->cache_size(11);
    sink->faked_cache_size(4);
    network::origin::count::plain_connection_opened();
    network::origin::count::bytes_read(100);
    network::origin::count::bytes_written(7);
    auto v = ostrany::test::current_perf_values();
    EXPECT_EQ(v.at({CA, 1}), 1u);
    EXPECT_EQ(v.at({CA, 2}), 3000u);  // kept in microseconds
    EXPECT_EQ(v.at({CA, 4}), 1u);
    EXPECT_EQ(v.at({CA, 7}), 11u);
    EXPECT_EQ(v.at({CA, 8}), 4u);
    EXPECT_EQ(v.at({O, 5}), 1u);
    EXPECT_EQ(v.at({O, 22}), 100u);
    network::origin::count::plain_connection_closed();

    kernel_app::remove_counter_sinks();
    EXPECT_FALSE(crypto::counters::installed());
    network::origin::count::bytes_read(50);
    v = ostrany::test::current_perf_values();
    EXPECT_EQ(v.at({O, 22}), 100u);
}

}  // namespace
