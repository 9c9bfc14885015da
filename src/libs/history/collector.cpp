#include "libs/history/collector.hpp"

#include <stdexcept>

namespace history {

namespace {

// Provisional: keeps the folder; the writer thread and the log format come with the access-log work.
class collector1 final : public collector {
public:
    explicit collector1(std::string folder) : folder_(std::move(folder)) {}

private:
    std::string folder_;
};

}  // namespace

std::shared_ptr<collector> collector_factory::construct(const std::string& log_folder) {
    if (log_folder.empty()) throw std::runtime_error("history - access log is empty");
    return std::make_shared<collector1>(log_folder);
}

}  // namespace history
