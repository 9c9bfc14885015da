// Records the largest heap allocation per thread, so tests can show that a header's claims alone never
// make the loader allocate.
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {
thread_local std::size_t largest = 0;
}  // namespace

std::size_t largest_allocation() { return largest; }
void reset_largest_allocation() { largest = 0; }

void* operator new(std::size_t n) {
    if (n > largest) largest = n;
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    if (n > largest) largest = n;
    return std::malloc(n ? n : 1);
}
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
// The aligned forms, which the engines' table allocator uses.
void* operator new(std::size_t n, std::align_val_t a) {
    if (n > largest) largest = n;
    const auto align = static_cast<std::size_t>(a);
    if (void* p = std::aligned_alloc(align, (n + align - 1) / align * align)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
