#include <array>

#include <boost/asio/ssl/context.hpp>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "include.core/records/proxy_error.hpp"
#include "libs/network_client/conn.hpp"
#include "libs/network_session/site_contexts.hpp"
#include "libs/workers/submit.hpp"

namespace network {

namespace {

// A shared context must not let a browser resume a session of an earlier tunnel: every tunnel gets a
// full handshake, as it did when each tunnel had a context of its own.
SSL_TICKET_RETURN ignore_ticket(SSL*, SSL_SESSION*, const unsigned char*, size_t, SSL_TICKET_STATUS, void*) {
    return SSL_TICKET_RETURN_IGNORE_RENEW;
}

// Fetched once: handed the library's static SHA-256, every digest would look the algorithm up again.
const EVP_MD* sha256() {
    static const EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
}

std::string digest_of(const std::string& key_pem, const std::string& certificate_pem) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int length = 0;
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // PEM text holds no NUL, so the separator keeps the two texts apart.
    const char separator = '\0';
    if (!ctx || EVP_DigestInit_ex(ctx.get(), sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), key_pem.data(), key_pem.size()) != 1 ||
        EVP_DigestUpdate(ctx.get(), &separator, 1) != 1 ||
        EVP_DigestUpdate(ctx.get(), certificate_pem.data(), certificate_pem.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), md.data(), &length) != 1)
        throw OSTRANY_PROXY_ERROR("certificate digest failed");
    return std::string(reinterpret_cast<const char*>(md.data()), length);
}

namespace ssl = boost::asio::ssl;

std::shared_ptr<ssl::context> new_tunnel_context() {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    // Exactly compression off and the usual workarounds: every protocol the library allows stays on.
    SSL_CTX_clear_options(context->native_handle(), SSL_CTX_get_options(context->native_handle()));
    SSL_CTX_set_options(context->native_handle(), SSL_OP_NO_COMPRESSION | SSL_OP_ALL);
    SSL_CTX_set_session_cache_mode(context->native_handle(), SSL_SESS_CACHE_OFF);
    SSL_CTX_set_session_ticket_cb(context->native_handle(), nullptr, ignore_ticket, nullptr);
    // Nor are TLS 1.3 tickets issued that no later handshake would accept: each costs a session copy,
    // a key derivation and an encryption.
    SSL_CTX_set_num_tickets(context->native_handle(), 0);
    // The browser gets the chain the context holds. Its store is empty, so building one from it at
    // every handshake (a chain verification each time) would only ever find the same chain.
    SSL_CTX_set_mode(context->native_handle(), SSL_MODE_NO_AUTO_CHAIN);
    context->set_verify_mode(ssl::verify_none);
    return context;
}

}  // namespace

std::shared_ptr<boost::asio::ssl::context> make_tunnel_context(const std::string& key_pem,
                                                               const std::string& certificate_pem) {
    auto context = new_tunnel_context();
    context->use_private_key(boost::asio::buffer(key_pem), ssl::context::pem);
    context->use_certificate_chain(boost::asio::buffer(certificate_pem));
    return context;
}

std::shared_ptr<EVP_PKEY> tunnel_contexts::parsed_key(const std::string& key_pem) {
    {
        const std::lock_guard<std::mutex> hold(lock_);
        if (key_ && key_pem_ == key_pem) return key_;
    }
    // Parsing a key runs the library's decoder look-ups, which cost more than the handshake's signature.
    BIO* bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
    EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    if (!key) {
        ERR_clear_error();
        return {};
    }
    std::shared_ptr<EVP_PKEY> parsed(key, EVP_PKEY_free);
    const std::lock_guard<std::mutex> hold(lock_);
    key_pem_ = key_pem;
    key_ = parsed;
    return parsed;
}

tunnel_contexts::tunnel_contexts(std::size_t capacity) : capacity_(capacity ? capacity : 1) {}

std::shared_ptr<boost::asio::ssl::context> tunnel_contexts::get(const std::string& key_pem,
                                                                const std::string& certificate_pem) {
    const auto key = digest_of(key_pem, certificate_pem);
    {
        const std::lock_guard<std::mutex> hold(lock_);
        if (auto context = recent_locked(key)) return context;
    }
    // Built outside the lock: other sessions' handshakes need not wait for this one's parsing.
    std::shared_ptr<boost::asio::ssl::context> context;
    if (const auto key = parsed_key(key_pem)) {
        context = new_tunnel_context();
        if (SSL_CTX_use_PrivateKey(context->native_handle(), key.get()) != 1) {
            ERR_clear_error();
            context.reset();
        } else {
            context->use_certificate_chain(boost::asio::buffer(certificate_pem));
        }
    }
    // A key that does not parse here fails there with the usual error.
    if (!context) context = make_tunnel_context(key_pem, certificate_pem);
    const std::lock_guard<std::mutex> hold(lock_);
    // Another session built it meanwhile: every tunnel under this certificate shares that one.
    if (auto built = recent_locked(key)) return built;
    lru_.push_front(key);
    entries_.emplace(key, entry{context, lru_.begin()});
    if (entries_.size() > capacity_) {
        entries_.erase(lru_.back());
        lru_.pop_back();
    }
    return context;
}

std::shared_ptr<boost::asio::ssl::context> tunnel_contexts::find(const std::string& key_pem,
                                                                 const std::string& certificate_pem) {
    const auto key = digest_of(key_pem, certificate_pem);
    const std::lock_guard<std::mutex> hold(lock_);
    return recent_locked(key);
}

std::shared_ptr<boost::asio::ssl::context> tunnel_contexts::recent_locked(const std::string& key) {
    const auto it = entries_.find(key);
    if (it == entries_.end()) return {};
    lru_.splice(lru_.begin(), lru_, it->second.recent);
    return it->second.context;
}

std::size_t tunnel_contexts::size() const {
    const std::lock_guard<std::mutex> hold(lock_);
    return entries_.size();
}

tunnel_contexts& tunnel_contexts::shared() {
    static tunnel_contexts contexts;
    return contexts;
}

void make_site_context(const session_services& services, browser_side& browser,
                       std::function<crypto::ica::result()> make, site_completion done) {
    browser.arm_timeout(services.limits.tunnel_browser_handshake);
    workers::submit(
        services.workers, *services.strand,
        [make = std::move(make)] {
            const auto site = make();
            return tunnel_contexts::shared().get(site.key, site.cert);
        },
        std::move(done));
}

site_context cached_site_context(crypto::ica& ca, const std::shared_ptr<X509>& origin) {
    try {
        const auto site = ca.cached_imitation(origin);
        if (!site) return {};
        return tunnel_contexts::shared().find(site->key, site->cert);
    } catch (const std::exception&) {
        // The worker pool's try gives the error its page.
        return {};
    }
}

void handshake_with_browser(const session_services& services, browser_side& browser, site_context context,
                            std::function<void(const boost::system::error_code&)> completion) {
    // Set now: once the TLS layer has taken the browser socket over, the session can no longer reach it.
    browser.send_without_delay();
    browser.cancel_timeout();
    browser.arm_timeout(services.limits.tunnel_browser_handshake);
    // The completion holds the context until the handshake is over.
    browser.conn().handshake(*context, [context, completion = std::move(completion)](
                                           const boost::system::error_code& ec) { completion(ec); });
}

}  // namespace network
