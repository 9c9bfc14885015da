#include "libs/kernel_app/server/ca/ca_loader.hpp"

#include <filesystem>
#include <stdexcept>


#include "libs/kernel_app/server/ca/ca_internal.hpp"
#include "libs/kernel_app/server/settings.hpp"

namespace {

bool contains(const std::string& text, std::string_view what) { return text.find(what) != std::string::npos; }

constexpr std::string_view cert_begin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view cert_end = "-----END CERTIFICATE-----";

}  // namespace

namespace kernel {

network::ca_config load_myca(const std::string& etc, const settings::node& ca) {
    network::ca_config cfg;
    cfg.cache_enable = ca.at("cache_enable").boolean();
    cfg.cache_ttl = ca.at("cache_ttl").int32();
    std::string text = myca_pem(etc, ca.at("pem").string());

    // Only an unencrypted PKCS #8 or an RSA key can sign here; begin and end may be of either kind.
    const bool key_begin = contains(text, "-----BEGIN PRIVATE KEY-----") || contains(text, "-----BEGIN RSA PRIVATE KEY-----");
    const bool key_end = contains(text, "-----END PRIVATE KEY-----") || contains(text, "-----END RSA PRIVATE KEY-----");
    if (!key_begin || !key_end) throw std::runtime_error("load_listener - file does not contain private key");
    if (!contains(text, cert_begin) || !contains(text, cert_end))
        throw std::runtime_error("load_listener - file does not contain certificate");
    cfg.pem = std::move(text);
    return cfg;
}

network::ca_config load_myca(const std::string& etc, const boost::json::value& ca) {
    return load_myca(etc, settings::node(ca, settings::join(etc, "decrypt.json"), "ca"));
}

network::cca_config load_clientca(const br::folders& folders) {
    const auto file = settings::load(folders.etc, "auth.json");
    const auto client_ca = file.root().at("client_ca");

    network::cca_config cfg;
    cfg.common_name = client_ca.at("username").int32() == 0;
    const std::string path = clientca_pem(folders.etc, client_ca.at("pem").string());
    if (path.empty()) throw std::runtime_error("load_clientca: empty client tls authentication pem file path");
    cfg.path = path;
    return cfg;
}

}  // namespace kernel

std::string myca_pem(const std::string& etc, const std::string& path) {
    const std::string file = path.empty() ? kernel::settings::join(etc, "myca.pem") : path;
    std::string text = kernel::settings::read_text(file, "myca_pem");
    if (text.empty())
        kernel::settings::refuse_file(file, "myca_pem - empty file:" + file +
                                                ", please check if the NETWORK SERVICE has the access rights to read "
                                                "that file");
    return text;
}

std::string clientca_pem(const std::string& etc, const std::string& path) {
    const std::string file = path.empty() ? kernel::settings::join(etc, "client_auth_ca.pem") : path;
    const std::string text = kernel::settings::read_text(file, "clientca_pem");
    // A missing or empty file passes: only certificate authentication needs it, and the TLS listener checks that.
    // Something that is there but is no regular file (a device, FIFO or folder) would be handed on to it.
    std::error_code ec;
    if (text.empty() && std::filesystem::exists(file, ec) && !std::filesystem::is_regular_file(file, ec))
        throw std::runtime_error("clientca_pem - not a regular file: " + file);
    if (!text.empty() && (!contains(text, cert_begin) || !contains(text, cert_end)))
        throw std::runtime_error("clientca_pem is not empty and it does not contain any certificate");
    return file;
}
