// The client's creation with each of its allocations failing in turn. An update thread left running
// without the client that owns it ends the process, so every failure must leave none behind. This
// binary's operator new fails on request, on the asking thread only.
#include "services/gsb/v4/client.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

namespace {

thread_local long allocations_before_failure = -1;  // negative: none fails
thread_local bool allocation_failed = false;

void* allocate(std::size_t n) {
    if (allocations_before_failure == 0) {
        allocations_before_failure = -1;
        allocation_failed = true;
        throw std::bad_alloc();
    }
    if (allocations_before_failure > 0) --allocations_before_failure;
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

TEST(ClientCreation, AnAllocationFailingAnywhereLeavesNoUpdateThreadBehind) {
    gsb::v4::settings s;
    s.api_key = "key";
    s.service_url = "http://127.0.0.1:1";  // nothing listens there: each update fails at once
    int failed_creations = 0;
    for (long k = 0;; ++k) {
        SCOPED_TRACE("allocation " + std::to_string(k) + " fails");
        std::unique_ptr<gsb::v4::client> c;
        utility::error e;
        bool threw = false;
        allocation_failed = false;
        allocations_before_failure = k;
        try {
            e = gsb::v4::client::create(s, c);
        } catch (const std::bad_alloc&) {
            threw = true;
        }
        allocations_before_failure = -1;
        if (threw) {
            EXPECT_FALSE(c);
            ++failed_creations;
            continue;
        }
        ASSERT_FALSE(e) << e.text();
        ASSERT_TRUE(c);
        c.reset();  // stops and joins its update thread
        if (!allocation_failed) break;  // the creation needs fewer allocations than k
    }
    EXPECT_GT(failed_creations, 0);
}

}  // namespace
