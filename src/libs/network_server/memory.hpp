#pragma once
// Giving back to the system the memory a passed load freed. The allocator keeps freed pages for
// reuse, and a few small objects that outlive a load (the reactor keeps one record for every
// descriptor it ever had open at once) sit between them, so they never reach the top of the heap
// where the allocator would release them by itself.
#include <cstddef>

namespace network {

class memory_returner {
public:
    // Whether to return free pages now, given the bytes in use at this look. Only after a fall to half
    // of the peak seen since the last return, and by at least `min_fall` bytes: under a steady load
    // the pages would only be faulted in again, and once returned there is nothing new to give.
    bool should_return(std::size_t in_use);

    // Looks at the heap and returns its free pages when should_return says so; the bytes in use.
    std::size_t look();

    static constexpr std::size_t min_fall = 8u * 1024 * 1024;

private:
    std::size_t peak_ = 0;
};

}  // namespace network
