#pragma once
// What the cluster tests share: openssl and other peers run as child processes, an authority made at
// test time, and an installation whose developer tree the folder choice is pointed at.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "services/install/folders.hpp"
#include "services/utility/process.hpp"
#include "temp_tree.hpp"

extern char** environ;

namespace cluster_test {

// Runs a command to its end; its combined output.
inline std::string run(const std::vector<std::string>& argv, int* exit_code = nullptr) {
    utility::process_options o;
    o.argv = argv;
    o.capture = true;
    o.timeout = std::chrono::seconds(60);
    utility::process_result r;
    if (auto e = utility::run_process(o, r)) throw std::runtime_error(e.text());
    if (exit_code) *exit_code = r.exit_code;
    else if (r.exit_code != 0) throw std::runtime_error(argv[0] + " " + argv[1] + " failed: " + r.output);
    return r.output;
}

// A port on 127.0.0.1 that was free a moment ago.
inline int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// A peer program running beside the test, its output in a file; killed at destruction.
class background {
public:
    background(const std::vector<std::string>& argv, const std::string& log_path) : log_(log_path) {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (::posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~background() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // Waits until the output holds the text.
    bool wait_for(const std::string& text) const {
        for (int i = 0; i < 200; ++i) {
            if (services_test::read_file(log_).find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    std::string output() const { return services_test::read_file(log_); }

private:
    std::string log_;
    pid_t pid_ = -1;
};

// The PEM certificate blocks of a text, in order.
inline std::vector<std::string> certificate_blocks(const std::string& text) {
    std::vector<std::string> out;
    const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
    for (auto at = text.find(begin); at != std::string::npos; at = text.find(begin, at + 1)) {
        const auto stop = text.find(end, at);
        if (stop == std::string::npos) break;
        out.push_back(text.substr(at, stop + end.size() - at) + "\n");
    }
    return out;
}

inline X509* parse_pem(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return x;
}

// Keys and authorities made once for the whole test program.
struct authority_files {
    services_test::temp_tree tree;
    std::string rsa_pkcs1, rsa_pkcs8, ec_sec1, ec_pkcs8, ed25519;  // key files
    std::string ca_pkcs1, ca_pkcs8, ca_ec;                          // self-signed certificates

    authority_files() {
        const auto p = [&](const char* name) { return tree.path(name); };
        rsa_pkcs1 = p("rsa1.key");
        rsa_pkcs8 = p("rsa8.key");
        ec_sec1 = p("ec1.key");
        ec_pkcs8 = p("ec8.key");
        ed25519 = p("ed.key");
        run({"openssl", "genrsa", "-traditional", "-out", rsa_pkcs1, "2048"});
        run({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", rsa_pkcs8});
        run({"openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", ec_sec1});
        run({"openssl", "pkcs8", "-topk8", "-nocrypt", "-in", ec_sec1, "-out", ec_pkcs8});
        run({"openssl", "genpkey", "-algorithm", "ed25519", "-out", ed25519});
        const std::string subject = "/C=DE/ST=Berlin/L=Kreuzberg/O=Test Org/OU=Cluster/CN=Test Root";
        ca_pkcs1 = p("ca1.crt");
        ca_pkcs8 = p("ca8.crt");
        ca_ec = p("caec.crt");
        run({"openssl", "req", "-x509", "-new", "-key", rsa_pkcs1, "-sha256", "-days", "30", "-subj", subject, "-out", ca_pkcs1});
        run({"openssl", "req", "-x509", "-new", "-key", rsa_pkcs8, "-sha256", "-days", "30", "-subj", subject, "-out", ca_pkcs8});
        run({"openssl", "req", "-x509", "-new", "-key", ec_sec1, "-sha256", "-days", "30", "-subj", "/CN=EC Root", "-out", ca_ec});
    }
    std::string read(const std::string& path) const { return services_test::read_file(path); }
    // The usual authority file: the PKCS #8 key, then its certificate.
    std::string myca() const { return read(rsa_pkcs8) + read(ca_pkcs8); }
};

inline const authority_files& files() {
    static const authority_files f;
    return f;
}

// An installation in a developer tree of its own: <root>/src.res/opt/ostrany/{etc,var}.
class installation {
public:
    installation() {
        tree_.mkdir("src.res/opt/ostrany/etc");
        tree_.mkdir("src.res/opt/ostrany/var");
        tree_.write("build/bin/ostranyd", "");
        roots_ = {tree_.root()};
        install::testing::set_developer_roots(&roots_);
    }
    ~installation() { install::testing::set_developer_roots(nullptr); }
    std::string data_dir() const { return tree_.path("src.res/opt/ostrany"); }
    std::string write_etc(const std::string& name, const std::string& text) const {
        return tree_.write("src.res/opt/ostrany/etc/" + name, text);
    }
    const services_test::temp_tree& tree() const { return tree_; }

private:
    services_test::temp_tree tree_;
    std::vector<std::string> roots_;
};

}  // namespace cluster_test
