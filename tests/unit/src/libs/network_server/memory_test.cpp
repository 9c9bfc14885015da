#include <cstddef>
#include <vector>

#include <gtest/gtest.h>

#include "libs/network_server/memory.hpp"

namespace {

constexpr std::size_t mb = 1024 * 1024;

TEST(MemoryReturner, ReturnsOnceAfterALoadHasPassedAndNotWhileItLasts) {
    struct row {
        const char* what;
        std::vector<std::size_t> looks;  // bytes in use, MB
        std::vector<bool> returns;
    };
    const row rows[] = {
        {"a steady load", {40, 41, 39, 40, 40}, {false, false, false, false, false}},
        {"the load passes, then quiet", {40, 2, 2, 3, 2}, {false, true, false, false, false}},
        {"a fall by less than half", {40, 25, 24}, {false, false, false}},
        {"a fall by half in steps", {40, 25, 19}, {false, false, true}},
        {"a small process", {6, 1, 1}, {false, false, false}},
        {"a second load after a return", {40, 2, 40, 40, 3}, {false, true, false, false, true}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        network::memory_returner m;
        for (std::size_t i = 0; i < r.looks.size(); ++i)
            EXPECT_EQ(m.should_return(r.looks[i] * mb), r.returns[i]) << "look " << i;
    }
}

}  // namespace
