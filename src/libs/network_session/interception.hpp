#pragma once
// Intercepted and failing CONNECT tunnels: the interception decision, the peeking tunnel, the
// decrypted tunnel and the error page served inside TLS.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <openssl/types.h>

#include "libs.core/protocol/target.hpp"
#include "libs/crypto_ca/ca.hpp"
#include "libs/network_session/browser_side.hpp"
#include "libs/network_session/origin_side.hpp"
#include "libs/network_session/session_services.hpp"
#include "libs/network_session/steps.hpp"
#include "libs/network_session/transaction.hpp"
#include "libs/network_session/transports.hpp"

namespace network {

// Decides whether the tunnel of one request is intercepted; made for one decision and dropped.
// The policy it reads is the transaction's at the time of the decision.
class decryptor {
public:
    decryptor(const session_services& services, const transaction& tx);
    // Whether the tunnel of this request (normally a CONNECT) is intercepted.
    bool should_decrypt(const br::request& request);

    // Files one always-decrypt entry into the exact and the suffix names.
    void add_target(const std::string& entry);
    // {found, matching entry}: the host (any case) is an always-decrypt target.
    std::pair<bool, std::string> is_always_target(const std::string& host) const;
    // {found, matching suffix} for a lower-case host; suffixes are tried shortest first.
    std::pair<bool, std::string> find_target(const std::string& host) const;

    // The exact and the suffix names of the always-decrypt entries.
    struct targets {
        std::set<std::string> exact;
        std::set<std::string> suffix;
        void add(const std::string& entry);
    };

private:
    const session_services& services_;
    const transaction& tx_;
    std::int32_t mode_ = 0;
    std::uint64_t trusted_ = 0;
    std::shared_ptr<const targets> targets_;  // shared by every session of the same settings
};

// "to_fail", "to_decrypt", and "to_none" for anything else.
std::string peek_reason_to_string(peek_reason reason);

// Answers the CONNECT with 200, waits for the browser's first TLS bytes without taking them, and
// hands the connection to the decrypted or the failed tunnel. Bytes the browser sent behind the
// CONNECT head before it saw the answer (`peek_info::extra`) get the 400 page instead.
class peeking_tunnel : public std::enable_shared_from_this<peeking_tunnel> {
public:
    peeking_tunnel(session_ptr hold, const session_services& services, browser_side& browser, transaction& tx,
                   peek_info info);
    void peek_tunnel();

    void handle_connect_ok_sent(const boost::system::error_code& error);
    void handle_client_peeked(const boost::system::error_code& error, std::size_t bytes_transferred);
    void process_peek(const std::vector<std::uint8_t>& records);
    void fail_tunnel_after_successful_peek(const std::vector<std::uint8_t>& records, std::int32_t code,
                                           const std::string& message);
    void process_peek_to_decrypt();

    const std::string& connect_reply() const { return connect_reply_; }

private:
    void peek();

    session_ptr hold_;
    const session_services& services_;
    browser_side& browser_;
    transaction& tx_;
    peek_info info_;
    std::string connect_reply_;
    std::string peeked_;
};

// The time limit of an origin handshake: whether it ran out, and whether the handshake finished first.
struct handshake_limit {
    bool finished = false;
    bool timed_out = false;
};

// Completes TLS with the origin, imitates its certificate, completes TLS with the browser and
// reads the requests inside the tunnel in origin style. The origin side has the connection, going to
// `target`, once its handshake is over.
class decrypted_tunnel : public std::enable_shared_from_this<decrypted_tunnel> {
public:
    decrypted_tunnel(session_ptr hold, const session_services& services, browser_side& browser, origin_side& origin,
                     transaction& tx);
    // The origin's handshake names `target`'s host.
    void start(network::target target, std::shared_ptr<origin::sconn> origin);

    void handle_origin_handshake(const boost::system::error_code& error);
    void handle_origin_handshake_failure(const boost::system::error_code& error);
    void handle_imitated(std::exception_ptr error, std::shared_ptr<boost::asio::ssl::context> context);
    void handle_client_handshake(const boost::system::error_code& error);

private:
    session_ptr hold_;
    const session_services& services_;
    browser_side& browser_;
    origin_side& origin_;
    transaction& tx_;
    network::target target_;
    // The connection while its handshake runs; the origin side's once it is over.
    std::shared_ptr<origin::sconn> sconn_;
    std::shared_ptr<boost::asio::steady_timer> origin_timer_;
    std::shared_ptr<handshake_limit> origin_limit_ = std::make_shared<handshake_limit>();
};

// A new origin connection for an intercepted tunnel whose last one cannot carry the next inner
// request: TLS with the tunnel's target (the origin side's) under its server name, then `then`. The
// browser's TLS connection stays as it is.
class reopening_tunnel_origin : public std::enable_shared_from_this<reopening_tunnel_origin> {
public:
    reopening_tunnel_origin(session_ptr hold, const session_services& services, origin_side& origin, transaction& tx,
                            std::shared_ptr<origin::sconn> conn);
    void start(std::function<void()> then);

private:
    void handle_handshake(const boost::system::error_code& error);

    session_ptr hold_;
    const session_services& services_;
    origin_side& origin_;
    transaction& tx_;
    std::shared_ptr<origin::sconn> sconn_;
    std::function<void()> then_;
    std::shared_ptr<boost::asio::steady_timer> timer_;
    std::shared_ptr<handshake_limit> limit_ = std::make_shared<handshake_limit>();
};

// Completes TLS with the browser under a certificate made for the host, reads the browser's
// first request head and answers it with the stored status code and message.
class failed_tunnel : public std::enable_shared_from_this<failed_tunnel> {
public:
    // Throws when the listener has no authority to make the certificate with.
    failed_tunnel(session_ptr hold, const session_services& services, browser_side& browser, origin_side& origin,
                  transaction& tx);
    void fail_tunnel(const std::string& host, std::int32_t code, const std::string& message);

    void handle_faked(std::exception_ptr error, std::shared_ptr<boost::asio::ssl::context> context);
    void handle_handshake(const boost::system::error_code& error);
    void handle_read_from_client(const boost::system::error_code& error, std::size_t bytes_transferred);
    static std::shared_ptr<br::request> parse_request(const std::string& text);

private:
    void read();
    void answer();

    session_ptr hold_;
    const session_services& services_;
    browser_side& browser_;
    const origin_side& origin_;
    transaction& tx_;
    std::int32_t code_ = 500;
    std::string message_;
    std::string accumulated_;
};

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

// Answers a tunnel that would be intercepted with 200, then the error page inside TLS.
class replying_with_decrypted_error : public std::enable_shared_from_this<replying_with_decrypted_error> {
public:
    replying_with_decrypted_error(session_ptr hold, const session_services& services);
    void reply(std::int32_t code, const std::string& message);

private:
    session_ptr hold_;
};

}  // namespace network
