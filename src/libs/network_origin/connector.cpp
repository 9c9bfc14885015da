#include "libs/network_origin/connector1.hpp"

#include <stdexcept>

#include <openssl/ssl.h>

#include "include.core/records/proxy_error.hpp"
#include "libs/network_origin/plain_conn.hpp"
#include "libs/network_origin/secure_conn.hpp"
#include "libs/network_origin/verification.hpp"

namespace network::origin {

protocol_floor protocol_floor_of(const std::string& min_proto) {
    // Each text names the one version switched off; the lowest version allowed is the next one up.
    constexpr std::uint64_t all = SSL_OP_ALL;
    if (min_proto == "no_tlsv1") return {all | SSL_OP_NO_TLSv1, TLS1_1_VERSION};
    if (min_proto == "no_tlsv1_1") return {all | SSL_OP_NO_TLSv1_1, TLS1_2_VERSION};
    if (min_proto == "no_tlsv1_2") return {all | SSL_OP_NO_TLSv1_2, TLS1_3_VERSION};
    return {all | SSL_OP_NO_SSLv3, TLS1_VERSION};
}

connector1::connector1(const connector_config& config)
    : context_(boost::asio::ssl::context::sslv23_client),  // any version; compression off
      origin_verification_mode_(config.origin_verification_mode) {
    SSL_CTX* ctx = context_.native_handle();
    set_trust_by_mode(context_, config);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);

    if (!config.cipher_list.empty() && SSL_CTX_set_cipher_list(ctx, config.cipher_list.c_str()) != 1)
        throw OSTRANY_PROXY_ERROR("SSL_CTX_set_cipher_list failed when trying to set: " + config.cipher_list);
    if (!config.cipher_suites.empty() && SSL_CTX_set_ciphersuites(ctx, config.cipher_suites.c_str()) != 1)
        throw OSTRANY_PROXY_ERROR("SSL_CTX_set_ciphersuites failed when trying to set: " + config.cipher_suites);

    const protocol_floor floor = protocol_floor_of(config.min_proto);
    SSL_CTX_set_options(ctx, floor.options);
    SSL_CTX_set_min_proto_version(ctx, floor.min_version);
    if (config.allow_legacy) SSL_CTX_set_options(ctx, SSL_OP_LEGACY_SERVER_CONNECT);

    allocate_cache(ctx);
    // Client sessions live in the connector's own cache, keyed by origin, never in the context's.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, &secure_conn::on_new_session);
    if (origin_verification_mode_ == verify_mode_certmgr)
        SSL_CTX_set_cert_verify_callback(ctx, custom_verify_procedure_windows_crypto_api, this);
}

connector1::~connector1() {
    SSL_CTX* ctx = context_.native_handle();
    if (origin_verification_mode_ == verify_mode_certmgr) SSL_CTX_set_cert_verify_callback(ctx, nullptr, nullptr);
    cache* results = attached_cache(ctx);
    SSL_CTX_set_ex_data(ctx, g_openssl_index_ctx_cache, nullptr);
    delete results;
}

std::shared_ptr<conn> connector1::make(socket_ptr) { throw std::runtime_error(""); }

std::shared_ptr<pconn> connector1::make_plain(socket_ptr socket) {
    if (!socket) throw OSTRANY_PROXY_ERROR("socket invalid");
    std::lock_guard<std::mutex> lock(mutex_);
    return std::make_shared<plain_conn>(std::move(socket));
}

std::shared_ptr<sconn> connector1::make_secure(socket_ptr socket) {
    if (!socket) throw OSTRANY_PROXY_ERROR("socket invalid");
    std::lock_guard<std::mutex> lock(mutex_);
    return std::make_shared<secure_conn>(std::move(*socket), context_, origin_verification_mode_, sessions_);
}

}  // namespace network::origin
