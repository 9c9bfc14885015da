#include "libs/kernel_app/server/decryption/decryption_loader.hpp"

#include <stdexcept>

#include <spdlog/spdlog.h>


#include "include.core/cats/names.hpp"
#include "libs/kernel_app/server/ca/ca_internal.hpp"
#include "libs/kernel_app/server/settings.hpp"

namespace kernel {

network::decryption decryption_loader::load() {
    const auto file = settings::load(folders_.etc, "decrypt.json");
    const auto root = file.root();

    network::decryption cfg;
    const auto mode_node = root.at("mode");
    const auto mode = mode_node.int32();
    if (mode < 0 || mode > 2) mode_node.refuse("decryption_loader - mode value is unexpected");
    cfg.mode = mode;
    const auto trusted = root.at("trusted").strings();
    for (const auto& name : trusted)
        if (cats::category_to_bit(name) == 0)
            spdlog::warn("decrypt.json: \"trusted\" names the unknown category \"{}\", which matches no site", name);
    cfg.trusted = cats::vector_to_int64(trusted);
    cfg.targets = root.at("targets").string_set();
    cfg.ca = load_myca(folders_.etc, root.at("ca"));
    return cfg;
}

}  // namespace kernel
