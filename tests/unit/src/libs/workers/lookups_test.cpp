#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "libs/network_server/lookups.hpp"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

struct answer {
    bool done = false;
    bool on_strand = false;
    boost::system::error_code error;
    network::name_lookups::endpoints list;
};

// Only names that never reach a name server: numeric hosts and the services file.
TEST(NameLookups, ResolvesOnTheLookupThreadsAndAnswersOnTheStrand) {
    asio::io_context ios;
    auto busy = asio::make_work_guard(ios);  // runs keep waiting for results that are still out
    auto strand = asio::make_strand(ios);
    auto lookups = network::name_lookups_factory::construct(4, 16);
    std::vector<answer> answers(3);
    auto ask = [&](std::size_t i, const std::string& host, const std::string& port) {
        lookups->resolve(host, port, strand,
                         [&, i](const boost::system::error_code& ec, network::name_lookups::endpoints list) {
                             answers[i] = {true, strand.running_in_this_thread(), ec, std::move(list)};
                         });
    };
    ask(0, "127.0.0.1", "8080");
    ask(1, "127.0.0.1", "8080");  // shares the first one's look-up
    ask(2, "127.0.0.1", "no-such-service-here");
    EXPECT_FALSE(answers[0].done);  // never inside resolve
    for (int i = 0; i < 500 && !(answers[0].done && answers[1].done && answers[2].done); ++i) ios.run_for(10ms);
    for (std::size_t i = 0; i < 2; ++i) {
        ASSERT_TRUE(answers[i].done);
        EXPECT_TRUE(answers[i].on_strand);
        EXPECT_FALSE(answers[i].error) << answers[i].error.message();
        ASSERT_FALSE(answers[i].list.empty());
        EXPECT_EQ(answers[i].list.front().address().to_string(), "127.0.0.1");
        EXPECT_EQ(answers[i].list.front().port(), 8080);
    }
    ASSERT_TRUE(answers[2].done);
    EXPECT_TRUE(answers[2].error);
    EXPECT_TRUE(answers[2].list.empty());
}

TEST(NameLookups, AStoppedPoolRefusesWithTheRetryError) {
    asio::io_context ios;
    auto busy = asio::make_work_guard(ios);  // runs keep waiting for results that are still out
    auto strand = asio::make_strand(ios);
    auto lookups = network::name_lookups_factory::construct(2, 4);
    lookups->stop();
    boost::system::error_code got;
    lookups->resolve("127.0.0.1", "80", strand, [&](const boost::system::error_code& ec, network::name_lookups::endpoints) {
        got = ec;
    });
    ios.run_for(50ms);
    // The refusal (as for a full queue) still reaches the caller.
    EXPECT_EQ(got, boost::system::errc::make_error_code(boost::system::errc::resource_unavailable_try_again));
}

}  // namespace
