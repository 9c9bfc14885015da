#pragma once
// decrypt.json: which tunnels may be intercepted, and with which CA.
#include "include.core/records/decryption_config.hpp"
#include "libs/kernel_app/folders.hpp"

namespace kernel {

class decryption_loader {
public:
    explicit decryption_loader(br::folders folders) : folders_(std::move(folders)) {}
    network::decryption load();

private:
    br::folders folders_;
};

}  // namespace kernel
