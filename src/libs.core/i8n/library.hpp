#pragma once
#include <memory>
#include <string>

namespace i8n {

// Stands for the ICU library pointed at its data folder.
class ilibrary {
public:
    virtual ~ilibrary() = default;
};

struct factory {
    static std::shared_ptr<ilibrary> construct(const std::string& dat_path);
};

}  // namespace i8n
