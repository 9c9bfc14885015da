#pragma once
#include <string>

namespace br {

// The installation's three folders, determined anew by each caller.
struct folders {
    std::string bin;
    std::string etc;
    std::string var;

    static folders construct();
};

}  // namespace br

namespace kernel_app::detail {

enum class folder_kind { bin, etc, var };

// Chooses between the installed and the developer candidate of one folder; exposed for tests.
// An empty developer candidate means the build has no developer tree.
std::string choose_folder(folder_kind kind, const std::string& installed, const std::string& developer);

// The two candidates of a folder as this build and environment make them.
std::string installed_candidate(folder_kind kind);
std::string developer_candidate(folder_kind kind);

}  // namespace kernel_app::detail
