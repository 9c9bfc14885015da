#include <gtest/gtest.h>

#include <cstdint>

#include "services/utility/text.hpp"

namespace {

TEST(LogSizes, DecimalUnits) {
    const struct {
        std::int64_t bytes;
        const char* text;
    } cases[] = {{0, "0 B"}, {9, "9 B"}, {10, "10 B"}, {999, "999 B"}, {1000, "1.0 kB"}, {1500, "1.5 kB"},
                 {9949, "9.9 kB"}, {9950, "10 kB"}, {23000, "23 kB"}, {999999, "1000 kB"}, {1000000, "1.0 MB"},
                 {1500000, "1.5 MB"}, {123456789, "124 MB"}, {123449999, "123 MB"}, {1000000000000000000, "1.0 EB"}};
    for (const auto& c : cases) EXPECT_EQ(utility::format_size(c.bytes), c.text) << c.bytes;
}

}  // namespace
