#include <gtest/gtest.h>

#include "libs.core/adult/phrases.hpp"

using namespace adult::phrases;

TEST(ShippedPhraseLists, BothListsBuildCountingMatchers) {
    const std::string dir = std::string(OSTRANY_SOURCE_DIR) + "/src.res/opt/ostrany/var/spool/adult/";
    for (const char* name : {"weighted.json", "heuristics.json"}) {
        const auto m = matcher_factory(loader_factory({dir + name}), false);
        EXPECT_GT(m->match("free porn xxx video").weight, 0) << name;
        EXPECT_EQ(m->match("the weather in town today").weight, 0) << name;
    }
}
