#include "libs.core/i8n/library.hpp"

#include <filesystem>
#include <stdexcept>

#include <unicode/putil.h>

namespace i8n {

namespace {

class library final : public ilibrary {
public:
    explicit library(const std::string& dat_path) {
        if (dat_path.empty())
            throw std::runtime_error("i8n::factory::constructor - the ICU dat file '" + dat_path +
                                     "' does not exist or is not accessible");
        // The system ICU carries its data built in; a data file beside the executable, when present,
        // is still found through the data directory.
        std::error_code ec;
        if (!std::filesystem::exists(dat_path, ec)) return;
        std::string dir = std::filesystem::path(dat_path).parent_path().string();
        while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
        u_setDataDirectory(dir.c_str());
    }
};

}  // namespace

std::shared_ptr<ilibrary> factory::construct(const std::string& dat_path) {
    return std::make_shared<library>(dat_path);
}

}  // namespace i8n
