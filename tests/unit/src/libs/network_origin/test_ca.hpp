#pragma once
// A small certification authority made at test time, and origin servers run by `openssl s_server`.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <openssl/types.h>

namespace origin_test {

struct certificate {
    std::shared_ptr<EVP_PKEY> key;
    std::shared_ptr<X509> cert;
    std::string key_pem() const;
    std::string cert_pem() const;
};

struct leaf_options {
    std::string common_name;
    std::vector<std::string> dns;
    std::vector<std::string> ips;
    long valid_from = -3600;  // seconds from now
    long valid_to = 86400;
};

// A root (self-signed) or intermediate CA.
certificate make_ca(const std::string& common_name, const certificate* issuer = nullptr);
// A server certificate issued by `issuer`, or self-signed without one.
certificate make_leaf(const leaf_options& options, const certificate* issuer);

// A folder removed with its contents at the end.
class temp_dir {
public:
    temp_dir();
    ~temp_dir();
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path write(const std::string& name, const std::string& text) const;

private:
    std::filesystem::path path_;
};

// `openssl s_server` on a free loopback port, stopped when this object goes.
class origin_server {
public:
    // `chain` may be empty; `extra` are further s_server options ("-accept 127.0.0.1:<port>" for a given port).
    origin_server(const temp_dir& dir, const certificate& leaf, const std::vector<const certificate*>& chain,
                  std::vector<std::string> extra = {});
    ~origin_server();
    unsigned short port() const { return port_; }

private:
    int pid_ = -1;
    unsigned short port_ = 0;
};

}  // namespace origin_test
