// The recycled blocks the per-request states and records are made from.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "libs/network_session/pooled.hpp"

namespace {

struct counted {
    static inline int alive = 0;
    std::string text;
    std::uint64_t n;
    counted(std::string t, std::uint64_t v) : text(std::move(t)), n(v) { ++alive; }
    ~counted() { --alive; }
};

struct alignas(64) wide {
    unsigned char bytes[100];
};

// A block made again from the list holds a new object: its constructor ran with the new arguments and
// the last one's destructor ran when it was dropped.
TEST(Pooled, EachObjectIsMadeAndDestroyedInItsTurn) {
    for (int round = 0; round < 3; ++round) {
        std::vector<std::shared_ptr<counted>> held;
        for (int i = 0; i < 40; ++i)  // past the list's bound
            held.push_back(network::make_pooled<counted>(std::string(30, char('a' + i % 26)), std::uint64_t(i)));
        EXPECT_EQ(counted::alive, 40);
        for (int i = 0; i < 40; ++i) {
            EXPECT_EQ(held[i]->n, std::uint64_t(i));
            EXPECT_EQ(held[i]->text, std::string(30, char('a' + i % 26)));
        }
        held.clear();
        EXPECT_EQ(counted::alive, 0);
    }
}

TEST(Pooled, WeakReferencesOutliveTheObjectNotTheCount) {
    std::weak_ptr<counted> weak;
    {
        auto p = network::make_pooled<counted>("x", 1);
        weak = p;
    }
    EXPECT_EQ(counted::alive, 0);
    EXPECT_TRUE(weak.expired());
    auto next = network::make_pooled<counted>("y", 2);
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(next->text, "y");
}

TEST(Pooled, OverAlignedTypesKeepTheirAlignment) {
    std::vector<std::shared_ptr<wide>> held;
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 8; ++i) held.push_back(network::make_pooled<wide>());
        for (const auto& p : held) EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p.get()) % 64, 0u);
        held.clear();
    }
}

// A record a worker drops last goes to the worker's list; each thread's blocks stay usable.
TEST(Pooled, ABlockDroppedOnAnotherThreadServesThere) {
    std::vector<std::shared_ptr<counted>> made;
    for (int i = 0; i < 10; ++i) made.push_back(network::make_pooled<counted>("made here", std::uint64_t(i)));
    std::thread worker([&made] {
        made.clear();
        auto again = network::make_pooled<counted>("made there", 7);
        EXPECT_EQ(again->text, "made there");
    });
    worker.join();
    EXPECT_EQ(counted::alive, 0);
    auto here = network::make_pooled<counted>("here again", 8);
    EXPECT_EQ(here->n, 8u);
}

}  // namespace
