#include <filesystem>
#include <system_error>

#include "include.core/records/proxy_error.hpp"
#include "libs/network_origin/connector1.hpp"
#include "libs/network_origin/verification.hpp"

namespace network::origin {

std::shared_ptr<connector> connector_factory::construct(std::shared_ptr<crypto::ilibrary> openssl,
                                                        const connector_config& config) {
    openssl.reset();
    namespace fs = std::filesystem;
    if (config.trusted.empty()) throw OSTRANY_PROXY_ERROR("path to trusted is empty");
    std::error_code ec;
    const bool trusted_exists = fs::exists(config.trusted, ec);
    if (ec) throw fs::filesystem_error("exists", config.trusted, ec);
    if (!trusted_exists)
        throw OSTRANY_PROXY_ERROR(
            "failed to create origin context, the path to trusted cas does not exist or is not accessible:" +
            config.trusted);
    if (!config.untrusted.empty()) {
        const fs::file_status status = fs::status(config.untrusted, ec);
        if (ec && status.type() != fs::file_type::not_found) throw fs::filesystem_error("status", config.untrusted, ec);
        if (status.type() != fs::file_type::directory)
            throw OSTRANY_PROXY_ERROR("failed to create origin context, the path to untrusted cas is not a folder:" +
                                      config.untrusted);
    }
    register_indexes();
    return std::make_shared<connector1>(config);
}

}  // namespace network::origin
