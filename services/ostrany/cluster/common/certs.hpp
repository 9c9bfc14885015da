#pragma once
// The cluster's transport modes and certificates: the authority of etc/myca.pem, the trust pool made
// from it, and the certificates minted from it for every TLS handshake (master) or request (node).
#include <openssl/evp.h>
#include <sys/socket.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/files/error.hpp"
#include "libs/crypto_ca/ossl.hpp"

namespace cluster::common {

// 0 plain HTTP; 1 HTTPS without verification of the master; 2 the master verified against myca.pem;
// 3 as 2 with a client certificate minted for every request. Other values act as 2 on a node and
// as 1 on the master.
using SyncMode = int;

using pkey = crypto::ossl::pkey;

struct RootCa {
    crypto::ossl::x509 Certificate;
    pkey PrivateKey;  // RSA
};

// A freshly minted certificate and its key.
struct Minted {
    crypto::ossl::x509 Certificate;
    pkey PrivateKey;
    std::string certificate_pem() const;
    std::string key_pem() const;  // PKCS #8, unencrypted
};

// The file's first PEM block is the key (PKCS #1, PKCS #8 or SEC 1; only RSA can sign), the second the
// certificate; further blocks are ignored.
utility::error NewRootCa(const std::string& path, std::shared_ptr<const RootCa>& out);
// The DER bytes of a key block: PKCS #1 RSA, else PKCS #8 (RSA or EC inside), else SEC 1 EC.
utility::error ParsePrivateKey(const std::string& der, pkey& out);
// A new 2048-bit RSA key.
utility::error NewPrivateKey(pkey& out);

// Every certificate block of the file (the key block skipped); an error when there is none.
using CaPool = std::vector<crypto::ossl::x509>;
utility::error CreateCaPool(const std::string& path, CaPool& out);
std::string pool_pem(const CaPool& pool);

// The machine's host name, or an empty text after a warning.
std::string OurHostname();

// Mints the master's certificate of every handshake, one at a time. Only a bounded number of
// handshakes wait for it; one beyond that is refused at once.
class ServerCertificate {
public:
    static constexpr int max_waiting = 16;

    explicit ServerCertificate(std::shared_ptr<const RootCa> ca) : ca_(std::move(ca)) {}
    ~ServerCertificate();  // ends the generator's thread; handshakes still waiting are refused
    ServerCertificate(const ServerCertificate&) = delete;
    ServerCertificate& operator=(const ServerCertificate&) = delete;

    // The host text is the server name of the greeting, else the connection's local address.
    utility::error GenerateCertificate(const std::string& server_name, const std::string& local_address,
                                       Minted& out);

    // Lets every handshake of the context take its certificate from this generator, minted in the
    // handshake's own thread. The generator must outlive the context.
    void install(SSL_CTX* ctx);
    // As install, for servers whose handshakes must not hold the thread that runs them: a greeting
    // suspends its handshake (the certificate callback answers -1, SSL_want_x509_lookup) while the
    // generator's own thread makes its key and certificate, and resume_when_ready continues it.
    // While greetings already wait, one whose host text has a valid certificate minted by this
    // generator gets that one at once; the others wait, at most max_waiting, the rest are refused.
    void install_deferred(SSL_CTX* ctx);
    // For a handshake the deferred callback suspended: calls `resume` once, at once or on the
    // generator's thread, when its certificate is ready or has failed; the handshake is then run
    // again and takes it.
    void resume_when_ready(SSL* ssl, std::function<void()> resume);
    // The local address of the connection, for listeners whose TLS objects have no socket of their
    // own (memory BIOs); other connections are asked for their socket's address.
    static void set_local_address(SSL* ssl, const std::string& address);

    struct job;

private:
    static int certificate_callback(SSL* ssl, void* self);
    static int deferred_callback(SSL* ssl, void* self);
    void generate_loop();
    std::mutex mutex_;
    std::atomic<int> waiting_{0};
    std::shared_ptr<const RootCa> ca_;

    // The deferred path, under jobs_mutex_.
    std::mutex jobs_mutex_;
    std::condition_variable jobs_changed_;
    std::deque<std::shared_ptr<job>> queue_;
    int pending_ = 0;  // greetings queued or being minted
    std::map<std::string, std::shared_ptr<const Minted>> last_;  // by host text
    std::thread thread_;
    bool stopping_ = false;
};

// Mints a node's client certificate for one request.
class ClientCertificate {
public:
    explicit ClientCertificate(std::shared_ptr<const RootCa> ca) : ca_(std::move(ca)) {}
    utility::error GenerateCert(Minted& out);

private:
    std::mutex mutex_;
    std::shared_ptr<const RootCa> ca_;
};

// The address as text, an IPv4-mapped IPv6 address as plain IPv4.
std::string address_text(const ::sockaddr* address);

}  // namespace cluster::common
