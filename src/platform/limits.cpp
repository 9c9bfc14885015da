#include "platform/limits.hpp"

#include <sys/resource.h>

namespace platform {

unsigned long raise_descriptor_limit() noexcept {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return 0;
    if (r.rlim_cur < r.rlim_max) {
        const rlim_t was = r.rlim_cur;
        r.rlim_cur = r.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &r) != 0) r.rlim_cur = was;
    }
    return static_cast<unsigned long>(r.rlim_cur);
}

}  // namespace platform
