#include "libs/network_session/responder.hpp"

#include <stdexcept>

namespace network {

namespace {

// Provisional: the pages come with the responder work.
class responder1 final : public responder {
public:
    explicit responder1(std::string templates) : templates_(std::move(templates)) {}

private:
    std::string templates_;
};

}  // namespace

std::shared_ptr<responder> responder_factory::construct(const std::string& etc_dir) {
    if (etc_dir.empty())
        throw std::runtime_error("responder_factory::construct - etc_dir is empty or does not exist: " + etc_dir);
    return std::make_shared<responder1>(etc_dir + "/templates");
}

}  // namespace network
