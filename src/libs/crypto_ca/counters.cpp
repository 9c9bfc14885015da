#include "libs/crypto_ca/counters.hpp"

#include <atomic>

namespace crypto::counters {

namespace {
std::atomic<std::shared_ptr<sink>> current;
}

void install(std::shared_ptr<sink> s) { current.store(std::move(s)); }

std::shared_ptr<sink> installed() { return current.load(); }

}  // namespace crypto::counters
