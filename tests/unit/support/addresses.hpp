#pragma once
// Addresses written as text in a test, read the way the configuration reads them.
#include <gtest/gtest.h>

#include "include.core/utility/ip/ip.hpp"

namespace ostrany::test {

inline utility::ip::address_v4 v4(const char* s) {
    utility::ip::address_v4 a;
    EXPECT_TRUE(utility::ip::convert_v4(s, a)) << s;
    return a;
}

inline utility::ip::address_v6 v6(const char* s) {
    utility::ip::address_v6 a;
    EXPECT_TRUE(utility::ip::convert_v6(s, a)) << s;
    return a;
}

}  // namespace ostrany::test
