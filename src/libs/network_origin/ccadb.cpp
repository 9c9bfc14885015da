// Trust set-up of a connector's TLS context by verification mode.
#include <string>

#include <boost/asio/ssl/context.hpp>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "include.core/records/proxy_error.hpp"
#include "libs/network_origin/connector.hpp"
#include "libs/network_origin/verification.hpp"
#include "platform/trust/trust_store.hpp"

namespace network::origin {

X509_STORE* load_system_store() {
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) throw OSTRANY_PROXY_ERROR("X509_STORE_new failed");
    if (const unsigned long error = platform::trust::add_system_roots(store); error != 0) {
        X509_STORE_free(store);
        throw OSTRANY_PROXY_ERROR("cannot open system store, error: " + std::to_string(error));
    }
    return store;
}

void set_trust_by_mode(boost::asio::ssl::context& ctx, const connector_config& config) {
    const std::int32_t mode = config.origin_verification_mode;
    switch (mode) {
    case verify_mode_openssl_default:
        ctx.load_verify_file(config.trusted);
        throw OSTRANY_PROXY_ERROR("verify_mode_openssl_default is obsolete now");
    case verify_mode_winstore: {
        const int result = platform::trust::use_system_roots(ctx.native_handle());
        if (result != 1)
            throw OSTRANY_PROXY_ERROR("SSL_CTX_load_verify_store failed with error:" + std::to_string(result));
        return;
    }
    case verify_mode_certmgr: {
        X509_STORE* store = load_system_store();
        if (store == nullptr) throw OSTRANY_PROXY_ERROR("load_system_store failed");
        SSL_CTX_set_cert_store(ctx.native_handle(), store);  // the context owns it from here
        return;
    }
    default:
        throw OSTRANY_PROXY_ERROR("unknown paramter verify_mode_x : " + std::to_string(mode));
    }
}

}  // namespace network::origin
