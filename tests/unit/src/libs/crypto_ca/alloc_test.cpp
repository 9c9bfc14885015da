// The authority when the crypto library's memory runs out: every allocation of a faked certificate is
// refused in turn, and each refusal ends in the step's own text, never a crash or a half-built entry.
// The library's allocator is replaced before anything allocates, so this is a program of its own.
#include <atomic>
#include <cstdlib>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include "libs/crypto_ca/ca.hpp"
#include "maker.hpp"

namespace {

// Allocations left before the one that is refused; below 0 none is.
std::atomic<long> allocations_left{-1};

bool refuse_this_one() {
    long left = allocations_left.load(std::memory_order_relaxed);
    while (left >= 0) {
        if (allocations_left.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) return left == 0;
    }
    return false;
}

void* counted_malloc(std::size_t n, const char*, int) { return refuse_this_one() ? nullptr : std::malloc(n); }
void* counted_realloc(void* p, std::size_t n, const char*, int) {
    return refuse_this_one() ? nullptr : std::realloc(p, n);
}
void counted_free(void* p, const char*, int) { std::free(p); }

const bool replaced = CRYPTO_set_mem_functions(counted_malloc, counted_realloc, counted_free) == 1;

TEST(AuthorityOutOfMemory, EveryRefusedAllocationOfAFakeEndsInItsStepsText) {
    ASSERT_TRUE(replaced) << "the crypto library allocated before its allocator could be replaced";
    const auto a = test_ca::make_authority(test_ca::kind::ec);
    auto ca = crypto::ca_factory::construct({false, 3600}, a.pem(), a.pem());
    std::set<std::string> texts;
    for (long k = 0; k < 100000; ++k) {
        allocations_left = k;
        std::string error;
        try {
            // A host of its own each time: a fake that got by without a refused allocation is cached.
            ca->fake("refused" + std::to_string(k) + ".test");
        } catch (const std::exception& e) {
            error = e.what();
        }
        const bool refused = allocations_left.exchange(-1) < 0;
        if (!refused) {
            // Every allocation was given: the fake succeeded, and the sweep is over.
            EXPECT_EQ(error, "");
            break;
        }
        if (!error.empty()) texts.insert(error);
    }
    EXPECT_TRUE(texts.count("fake_subject: call to X509_get_subject_name failed for to_cert")) << [&] {
        std::string all;
        for (const auto& t : texts) all += t + "\n";
        return all;
    }();
    // The authority is whole afterwards.
    EXPECT_NE(ca->fake("after.test").cert, "");
}

}  // namespace
