// The configuration files as the loaders read them from an installation's etc folder. A scratch
// installation is made once (the in-tree etc files, a var folder and certificate files made here);
// each input replaces one file, the loaders that read it run over the installation, and the file is
// put back. Any failure must be an exception, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

#include "libs/blogic_config_factory/policy.hpp"
#include "libs/kernel_app/server/loaders.hpp"
#include "maker.hpp"

namespace fs = std::filesystem;

namespace {

// The files the loaders read, by the number the first input byte picks.
constexpr const char* files[] = {
    "network.json", "auth.json",   "decrypt.json", "policies.json",  "exclusions.json",
    "tenants.json", "geoip.json",  "adult.json",   "av/avd.json",    "templates/bypass/plain.html",
    "myca.pem",     "secure_proxy.pem", "client_auth_ca.pem",
};
constexpr std::size_t file_count = sizeof files / sizeof files[0];

void write(const fs::path& p, std::string_view text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct installation {
    fs::path root;
    br::folders folders;
    std::string originals[file_count];

    installation() {
        spdlog::set_level(spdlog::level::off);
        const char* tmp = std::getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/ostrany-fuzz-config-XXXXXX";
        if (!::mkdtemp(tmpl.data())) std::abort();
        root = tmpl;
        folders.etc = (root / "etc").string();
        folders.var = (root / "var").string();
        folders.bin = (root / "bin").string();
        fs::copy(fs::path(OSTRANY_SOURCE_DIR) / "src.res/opt/ostrany/etc", folders.etc, fs::copy_options::recursive);
        fs::create_directories(folders.var);
        fs::create_directories(folders.bin);
        const auto ca = test_ca::make_authority(test_ca::kind::ec);
        write(fs::path(folders.etc) / "myca.pem", ca.pem());
        write(fs::path(folders.etc) / "secure_proxy.pem", ca.pem());
        write(fs::path(folders.etc) / "client_auth_ca.pem", ca.cert_pem);
        for (std::size_t i = 0; i < file_count; ++i) originals[i] = read(fs::path(folders.etc) / files[i]);
    }
    ~installation() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

installation& scratch() {
    static installation inst;
    return inst;
}

template <typename F>
void quietly(F&& f) {
    try {
        f();
    } catch (const std::exception&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    auto& inst = scratch();
    const std::size_t which = data[0] % file_count;
    const fs::path path = fs::path(inst.folders.etc) / files[which];
    write(path, std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    if (which <= 2 || which >= 9) {
        // The start-up settings, in the order the application reads them.
        quietly([&] { ldap_loader(inst.folders).load(); });
        quietly([&] { kernel::auth_loader(inst.folders).load(); });
        quietly([&] { kernel::network_loader(inst.folders).load(); });
        quietly([&] { kernel::network_loader(inst.folders).load_auth_mode(); });
    } else {
        quietly([&] { br::cfg::factory::construct(inst.folders.etc, inst.folders.var); });
    }
    write(path, inst.originals[which]);
    return 0;
}
