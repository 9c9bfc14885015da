#pragma once
// The states of a transaction, its request and response records and its filter runs are made and
// dropped once per request. Their blocks go back to a short list of the thread that drops them, one
// list per block size, and the next one of that size is made from it instead of from the heap. A block
// dropped on another thread (a record a worker held last) joins that thread's list: blocks of one size
// are alike. The lists are bounded, so a burst of connections leaves no more behind than the bound.
// Under AddressSanitizer every block comes from the heap, so that a use after free is still caught.
#include <cstddef>
#include <memory>
#include <new>
#include <utility>

namespace network {

namespace pool_detail {

template <std::size_t Size, std::size_t Align>
struct free_blocks {
    static constexpr std::size_t capacity = 32;

    void* blocks[capacity];
    std::size_t count = 0;
    // Set once the thread's list is gone: a block dropped after that goes to the heap.
    bool closed = false;

    ~free_blocks() {
        closed = true;
        while (count > 0) std::allocator<storage>().deallocate(static_cast<storage*>(blocks[--count]), 1);
    }

    struct alignas(Align) storage {
        unsigned char bytes[Size];
    };
};

template <std::size_t Size, std::size_t Align>
free_blocks<Size, Align>& blocks_of() {
    thread_local free_blocks<Size, Align> blocks;
    return blocks;
}

}  // namespace pool_detail

template <typename T>
struct recycling_allocator {
    using value_type = T;

    recycling_allocator() noexcept = default;
    template <typename U>
    recycling_allocator(const recycling_allocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
#if !defined(__SANITIZE_ADDRESS__)
        if (n == 1) {
            auto& list = pool_detail::blocks_of<sizeof(T), alignof(T)>();
            if (list.count > 0) return static_cast<T*>(list.blocks[--list.count]);
            using storage = typename pool_detail::free_blocks<sizeof(T), alignof(T)>::storage;
            return reinterpret_cast<T*>(std::allocator<storage>().allocate(1));
        }
#endif
        return std::allocator<T>().allocate(n);
    }

    void deallocate(T* p, std::size_t n) noexcept {
#if !defined(__SANITIZE_ADDRESS__)
        if (n == 1) {
            auto& list = pool_detail::blocks_of<sizeof(T), alignof(T)>();
            if (!list.closed && list.count < list.capacity) {
                list.blocks[list.count++] = p;
                return;
            }
            using storage = typename pool_detail::free_blocks<sizeof(T), alignof(T)>::storage;
            std::allocator<storage>().deallocate(reinterpret_cast<storage*>(p), 1);
            return;
        }
#endif
        std::allocator<T>().deallocate(p, n);
    }

    template <typename U>
    friend bool operator==(const recycling_allocator&, const recycling_allocator<U>&) noexcept {
        return true;
    }
};

// std::make_shared with the object and its count in a recycled block.
template <typename T, typename... Args>
std::shared_ptr<T> make_pooled(Args&&... args) {
    return std::allocate_shared<T>(recycling_allocator<T>(), std::forward<Args>(args)...);
}

}  // namespace network
