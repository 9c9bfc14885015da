#pragma once
// An allocator for the large read-only tables of the engines (digest tables, range tables, their
// indexes): blocks of 1 MiB and more are taken in whole 2 MiB pages and marked for transparent huge
// pages. A table of a few MiB is then touched page by page far faster at load (one fault per 2 MiB in
// place of one per 4 KiB) and searched with fewer TLB misses. Where huge pages are off it is a plain
// aligned allocation.
#include <sys/mman.h>

#include <cstddef>
#include <new>

namespace utility {

template <typename T>
struct large_table_allocator {
    using value_type = T;
    static constexpr std::size_t huge_page = std::size_t(2) << 20;
    static constexpr std::size_t threshold = std::size_t(1) << 20;

    large_table_allocator() = default;
    template <typename U>
    large_table_allocator(const large_table_allocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > std::size_t(-1) / sizeof(T)) throw std::bad_array_new_length();
        const std::size_t bytes = n * sizeof(T);
        if (bytes < threshold) return static_cast<T*>(::operator new(bytes, std::align_val_t(alignof(T))));
        void* p = ::operator new(rounded(bytes), std::align_val_t(huge_page));
        ::madvise(p, rounded(bytes), MADV_HUGEPAGE);  // advice only: without it the pages are small
        return static_cast<T*>(p);
    }

    void deallocate(T* p, std::size_t n) noexcept {
        const std::size_t bytes = n * sizeof(T);
        if (bytes < threshold)
            ::operator delete(p, std::align_val_t(alignof(T)));
        else
            ::operator delete(p, std::align_val_t(huge_page));
    }

    static std::size_t rounded(std::size_t bytes) { return (bytes + huge_page - 1) / huge_page * huge_page; }

    template <typename U>
    bool operator==(const large_table_allocator<U>&) const noexcept {
        return true;
    }
};

}  // namespace utility
