#include "libs/network_server/memory.hpp"

#include <algorithm>

#include <malloc.h>
#include <spdlog/spdlog.h>

namespace network {

bool memory_returner::should_return(std::size_t in_use) {
    peak_ = std::max(peak_, in_use);
    if (peak_ - in_use < min_fall || in_use > peak_ / 2) return false;
    peak_ = in_use;
    return true;
}

std::size_t memory_returner::look() {
    const auto info = ::mallinfo2();
    const std::size_t in_use = info.uordblks;
    if (should_return(in_use)) {
        ::malloc_trim(0);
        spdlog::debug("network::memory_returner - returned free heap pages, {} bytes in use, {} free", in_use,
                      info.fordblks);
    }
    return in_use;
}

}  // namespace network
