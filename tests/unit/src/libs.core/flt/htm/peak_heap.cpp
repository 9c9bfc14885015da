// Tracks the heap this thread holds and its peak, so tests can show how much working memory a scan
// takes beside its input.
#include <malloc.h>

#include <cstddef>
#include <cstdlib>
#include <new>

namespace {
thread_local std::ptrdiff_t live = 0;
thread_local std::ptrdiff_t peak = 0;

void* counted(void* p) {
    if (p) {
        live += static_cast<std::ptrdiff_t>(malloc_usable_size(p));
        if (live > peak) peak = live;
    }
    return p;
}

void uncounted(void* p) {
    if (p) live -= static_cast<std::ptrdiff_t>(malloc_usable_size(p));
    std::free(p);
}
}  // namespace

// Starts a new peak at what is held now; the peak's rise over that point.
void reset_peak_heap() { peak = live; }
std::ptrdiff_t peak_heap_rise(std::ptrdiff_t since) { return peak - since; }
std::ptrdiff_t live_heap() { return live; }

void* operator new(std::size_t n) {
    if (void* p = counted(std::malloc(n ? n : 1))) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted(std::malloc(n ? n : 1)); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return counted(std::malloc(n ? n : 1)); }
void operator delete(void* p, const std::nothrow_t&) noexcept { uncounted(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { uncounted(p); }
