#include "platform/files/exchange.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files/files.hpp"

namespace utility {

namespace testing {
void (*exchange_step)(int step) = nullptr;
}

namespace {

void step(int n) {
    if (testing::exchange_step) testing::exchange_step(n);
}

}  // namespace

error exchange_folder(const std::string& finished, const std::string& target) {
    step(1);
    if (::renameat2(AT_FDCWD, finished.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) {
        const int code = errno;
        if (code != ENOENT || ::access(finished.c_str(), F_OK) != 0)
            return os_error("exchange", finished + " " + target, code);
        // No target yet: nothing to keep, the finished folder takes the name (never over a target
        // that appeared meanwhile).
        if (::renameat2(AT_FDCWD, finished.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0)
            return os_error("rename", finished + " " + target, errno);
    }
    step(2);
    const std::string a = folder_of(finished), b = folder_of(target);
    if (auto e = flush_folder(a)) return e;
    if (b != a)
        if (auto e = flush_folder(b)) return e;
    step(3);
    return {};
}

}  // namespace utility
