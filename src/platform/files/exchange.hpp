#pragma once
// Swapping a finished folder into place. The folder built under a temporary name beside its target
// takes the target's name in one step (renameat2 with RENAME_EXCHANGE), so readers see the old tree or
// the new one, never a mix or a gap; the old tree is left under the temporary name, for the caller to
// remove or keep as a backup. With no target yet the folder is simply renamed. The parent folders are
// flushed afterwards, so the swap survives a crash.
#include <string>

#include "platform/files/error.hpp"

namespace utility {

// `finished` and `target` must lie on one file system. Returns the system's error of the rename; a
// file system that cannot exchange two names atomically is an error, never a two-step replacement.
error exchange_folder(const std::string& finished, const std::string& target);

namespace testing {
// Called between the steps of exchange_folder (1 before the rename, 2 renamed, 3 flushed); lets a
// test stop the process at each of them.
extern void (*exchange_step)(int step);
}

}  // namespace utility
