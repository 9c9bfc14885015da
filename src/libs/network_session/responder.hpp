#pragma once
#include <memory>
#include <string>

namespace network {

// The error-page responder, built from the templates of <etc>/templates.
class responder {
public:
    virtual ~responder() = default;
};

struct responder_factory {
    static std::shared_ptr<responder> construct(const std::string& etc_dir);
};

}  // namespace network
