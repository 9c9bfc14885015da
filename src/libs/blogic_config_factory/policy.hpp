#pragma once
// Provisional policy record: name and switch only, until the full policy loaders land.
#include <string>
#include <vector>

namespace br::cfg {

struct policy {
    std::string name;
    bool enabled = false;
    std::string temp_dir;

    static bool is_default(const policy& p);
};

struct factory {
    static std::vector<policy> construct(const std::string& etc, const std::string& var);
};

}  // namespace br::cfg
