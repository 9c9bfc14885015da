#pragma once
// The TLS contexts the proxy shows the browser for an intercepted site: made from the authority's
// certificates on the worker pool, kept by key and chain, and the browser handshake under one.
#include <cstddef>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/system/error_code.hpp>
#include <openssl/types.h>

#include "libs/crypto_ca/ca.hpp"
#include "libs/network_session/browser_side.hpp"
#include "libs/network_session/session_services.hpp"
#include "libs/network_session/transports.hpp"

namespace network {

// The browser-side TLS server context of a tunnel for one site certificate (key and chain PEM).
std::shared_ptr<boost::asio::ssl::context> make_tunnel_context(const std::string& key_pem,
                                                               const std::string& certificate_pem);

// Built tunnel contexts by site certificate, so that the next tunnel under the same certificate skips
// parsing its key and chain and building the context again. A context is not changed once built, so
// handshakes on several I/O threads share it; the least recently used goes when the cache is full.
class tunnel_contexts {
public:
    // A context with its parsed key and chain is a few tens of KiB.
    static constexpr std::size_t default_capacity = 1000;

    explicit tunnel_contexts(std::size_t capacity = default_capacity);
    tunnel_contexts(const tunnel_contexts&) = delete;
    tunnel_contexts& operator=(const tunnel_contexts&) = delete;

    // The context for this key and chain: the cached one, or one built now and kept.
    std::shared_ptr<boost::asio::ssl::context> get(const std::string& key_pem, const std::string& certificate_pem);
    // The cached context for this key and chain, or none; nothing is built.
    std::shared_ptr<boost::asio::ssl::context> find(const std::string& key_pem, const std::string& certificate_pem);
    std::size_t size() const;

    // The one cache every session of the process uses.
    static tunnel_contexts& shared();

private:
    struct entry {
        std::shared_ptr<boost::asio::ssl::context> context;
        std::list<std::string>::iterator recent;
    };

    std::shared_ptr<EVP_PKEY> parsed_key(const std::string& key_pem);
    // The entry under `key`, now the most recent, or none; the caller holds the lock.
    std::shared_ptr<boost::asio::ssl::context> recent_locked(const std::string& key);

    mutable std::mutex lock_;
    std::size_t capacity_;
    // The key text last parsed: every site certificate carries the one leaf key.
    std::string key_pem_;
    std::shared_ptr<EVP_PKEY> key_;
    std::map<std::string, entry> entries_;  // by SHA-256 of the key and chain texts
    std::list<std::string> lru_;            // most recently used first
};

using site_context = std::shared_ptr<boost::asio::ssl::context>;
// Called on the session's strand with the browser-side context of the site certificate, or the error
// that kept it from being made (the authority's, or a full worker queue).
using site_completion = std::function<void(std::exception_ptr error, site_context context)>;

// Makes the site certificate (`make` calls the authority) and its context on the worker pool, never on
// the I/O thread: signing takes milliseconds. The browser's handshake limit runs while it waits; `done`
// keeps the session alive until it runs.
void make_site_context(const session_services& services, browser_side& browser,
                       std::function<crypto::ica::result()> make, site_completion done);

// The context of the imitation of `origin` when the authority's cache and the tunnel contexts both hold
// it (look-ups only, fit for the I/O thread), else none: the certificate is then made on the worker pool.
site_context cached_site_context(crypto::ica& ca, const std::shared_ptr<X509>& origin);

// Arms the browser handshake limit and completes TLS with the browser under the site certificate.
void handshake_with_browser(const session_services& services, browser_side& browser, site_context context,
                            std::function<void(const boost::system::error_code&)> completion);

}  // namespace network
