#include "test_ca.hpp"

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

extern char** environ;

namespace origin_test {
namespace {

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

template <typename Write>
std::string to_pem(Write write) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    check(bio && write(bio.get()) == 1, "PEM write");
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

std::shared_ptr<EVP_PKEY> new_key() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    check(key != nullptr, "key generation");
    return {key, EVP_PKEY_free};
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

certificate build(const std::string& cn, const certificate* issuer, long from, long to, bool ca,
                  const std::string& san) {
    static std::mt19937_64 serials{std::random_device{}()};
    certificate out;
    out.key = new_key();
    std::shared_ptr<X509> cert(X509_new(), X509_free);
    X509* x = cert.get();
    X509_set_version(x, 2);
    ASN1_INTEGER_set_uint64(X509_get_serialNumber(x), serials() >> 2);
    X509_gmtime_adj(X509_getm_notBefore(x), from);
    X509_gmtime_adj(X509_getm_notAfter(x), to);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509* issuer_cert = issuer ? issuer->cert.get() : x;
    EVP_PKEY* signer = issuer ? issuer->key.get() : out.key.get();
    X509_set_issuer_name(x, X509_get_subject_name(issuer_cert));
    X509_set_pubkey(x, out.key.get());
    add_extension(x, issuer_cert, NID_subject_key_identifier, "hash");
    if (issuer) add_extension(x, issuer_cert, NID_authority_key_identifier, "keyid");
    if (ca) {
        add_extension(x, issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(x, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_extension(x, issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(x, issuer_cert, NID_key_usage, "critical,digitalSignature");
        add_extension(x, issuer_cert, NID_ext_key_usage, "serverAuth");
        if (!san.empty()) add_extension(x, issuer_cert, NID_subject_alt_name, san);
    }
    check(X509_sign(x, signer, EVP_sha256()) > 0, "sign");
    out.cert = cert;
    return out;
}

}  // namespace

std::string certificate::key_pem() const {
    return to_pem([&](BIO* b) { return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
}

std::string certificate::cert_pem() const {
    return to_pem([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); });
}

certificate make_ca(const std::string& common_name, const certificate* issuer) {
    return build(common_name, issuer, -86400, 10 * 86400, true, "");
}

certificate make_leaf(const leaf_options& o, const certificate* issuer) {
    std::string san;
    for (const auto& d : o.dns) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
    for (const auto& i : o.ips) san += (san.empty() ? "" : ",") + std::string("IP:") + i;
    return build(o.common_name, issuer, o.valid_from, o.valid_to, false, san);
}

temp_dir::temp_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ostrany-origin-XXXXXX").string();
    check(mkdtemp(pattern.data()) != nullptr, "mkdtemp");
    path_ = pattern;
}

temp_dir::~temp_dir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::filesystem::path temp_dir::write(const std::string& name, const std::string& text) const {
    const auto file = path_ / name;
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    return file;
}

origin_server::origin_server(const temp_dir& dir, const certificate& leaf, const std::vector<const certificate*>& chain,
                             std::vector<std::string> extra) {
    static int serial = 0;
    const std::string tag = "server" + std::to_string(++serial);
    const auto cert = dir.write(tag + ".crt", leaf.cert_pem());
    const auto key = dir.write(tag + ".key", leaf.key_pem());
    const auto log = dir.path() / (tag + ".log");
    std::vector<std::string> args{"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cert.string(),
                                  "-key", key.string(), "-www"};
    if (!chain.empty()) {
        std::string pems;
        for (const auto* c : chain) pems += c->cert_pem();
        args.push_back("-cert_chain");
        args.push_back(dir.write(tag + ".chain", pems).string());
    }
    args.insert(args.end(), extra.begin(), extra.end());
    // A port given in `extra` is announced as a bare "ACCEPT".
    unsigned short asked = 0;
    for (std::size_t i = 0; i + 1 < extra.size(); ++i)
        if (extra[i] == "-accept") asked = static_cast<unsigned short>(std::stoi(extra[i + 1].substr(extra[i + 1].rfind(':') + 1)));

    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int rc = posix_spawnp(&pid_, "openssl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    check(rc == 0, "cannot start openssl s_server");

    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
        std::ifstream in(log);
        std::string line;
        while (std::getline(in, line)) {
            if (asked != 0 && line == "ACCEPT") {
                port_ = asked;
                return;
            }
            const auto at = line.find("ACCEPT 127.0.0.1:");
            if (at != std::string::npos) {
                port_ = static_cast<unsigned short>(std::stoi(line.substr(at + 17)));
                return;
            }
        }
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            std::ifstream again(log);
            std::stringstream text;
            text << again.rdbuf();
            throw std::runtime_error("openssl s_server ended: " + text.str());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("openssl s_server did not start");
}

origin_server::~origin_server() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
}

}  // namespace origin_test
