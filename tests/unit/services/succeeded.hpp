#pragma once
// The background programs' helpers return an error value that is true on failure: a test reads it as
// an outcome, so an assertion says "succeeded" and a failure shows the error's text.
#include <gtest/gtest.h>

#include "platform/files/error.hpp"

namespace services_test {

inline ::testing::AssertionResult succeeded(const utility::error& e) {
    if (!e) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "failed: " << e.text();
}

}  // namespace services_test
