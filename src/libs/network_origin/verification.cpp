// The "certmgr" verification: OpenSSL's chain verification against the system roots, run apart from
// the handshake's own so that every problem of the chain is gathered and told in the reason texts.
#include "libs/network_origin/verification.hpp"

#include <memory>
#include <stdexcept>
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

namespace network::origin {

int g_openssl_index_ctx_cache = -1;
int g_openssl_index_ssl_crypto_api_error = -1;
int g_openssl_index_ssl_crypto_api_hostname = -1;

namespace {

std::mutex g_index_mutex;
bool g_indexes_registered = false;

void free_error_text(void*, void* ptr, CRYPTO_EX_DATA*, int idx, long, void*) {
    if (idx == g_openssl_index_ssl_crypto_api_error) delete static_cast<std::string*>(ptr);
}

void free_hostname_text(void*, void* ptr, CRYPTO_EX_DATA*, int idx, long, void*) {
    if (idx == g_openssl_index_ssl_crypto_api_hostname) delete static_cast<std::string*>(ptr);
}

SSL* ssl_of(X509_STORE_CTX* ctx) {
    return static_cast<SSL*>(X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
}

bool is_ip_address(const std::string& host) {
    boost::system::error_code ec;
    boost::asio::ip::make_address(host, ec);
    return !ec;
}

}  // namespace

void register_indexes() {
    std::lock_guard<std::mutex> lock(g_index_mutex);
    if (g_indexes_registered) return;
    const int ctx_index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    if (ctx_index < 0) throw std::runtime_error("register_indexes: index registration for g_openssl_index_ctx_cache failed");
    g_openssl_index_ctx_cache = ctx_index;
    const int error_index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, free_error_text);
    if (error_index < 0)
        throw std::runtime_error("register_indexes: index registration for g_openssl_index_ssl_crypto_api_error failed");
    g_openssl_index_ssl_crypto_api_error = error_index;
    const int host_index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, free_hostname_text);
    if (host_index < 0)
        throw std::runtime_error("register_indexes: index registration for g_openssl_index_ssl_crypto_api_hostname failed");
    g_openssl_index_ssl_crypto_api_hostname = host_index;
    g_indexes_registered = true;
}

// ---- cache ----

cache::cache(std::size_t capacity, clock now)
    : capacity_(capacity == 0 ? 1 : capacity), clock_(std::move(now)) {
    next_purge_ = this->now() + purge_interval;
}

cache::~cache() = default;

std::time_t cache::now() const { return clock_ ? clock_() : std::time(nullptr); }

std::optional<cache::result> cache::find(const std::string& key) {
    const std::time_t t = now();
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.expiry < t) return std::nullopt;
    uses_.splice(uses_.begin(), uses_, it->second.use);
    return result{it->second.valid, it->second.reason};
}

void cache::store(const std::string& key, std::int32_t valid, const std::string& reason) {
    const std::time_t t = now();
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(key);
    if (it != entries_.end()) {
        it->second.valid = valid;
        it->second.reason = reason;
        it->second.expiry = t + lifetime;
        uses_.splice(uses_.begin(), uses_, it->second.use);
        return;
    }
    uses_.push_front(key);
    entries_.emplace(key, entry{valid, reason, t + lifetime, uses_.begin()});
    while (entries_.size() > capacity_) {
        entries_.erase(uses_.back());
        uses_.pop_back();
    }
}

void cache::purge() {
    const std::time_t t = now();
    std::lock_guard<std::mutex> lock(mutex_);
    if (t < next_purge_) return;
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->second.expiry < t) {
            uses_.erase(it->second.use);
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
    next_purge_ = t + purge_interval;
}

std::size_t cache::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

void allocate_cache(SSL_CTX* ctx) {
    if (ctx == nullptr) throw std::runtime_error("allocate_cache - context is empty");
    if (SSL_CTX_get_ex_data(ctx, g_openssl_index_ctx_cache) != nullptr)
        throw std::runtime_error("allocate_cache - cache is not null in SSL_CTX_get_ex_data");
    auto fresh = std::make_unique<cache>();
    if (SSL_CTX_set_ex_data(ctx, g_openssl_index_ctx_cache, fresh.get()) != 1)
        throw std::runtime_error("allocate_cache - SSL_CTX_set_ex_data failed");
    fresh.release();
}

cache* attached_cache(SSL_CTX* ctx) {
    if (ctx == nullptr || g_openssl_index_ctx_cache < 0) return nullptr;
    return static_cast<cache*>(SSL_CTX_get_ex_data(ctx, g_openssl_index_ctx_cache));
}

// ---- reasons ----

std::uint32_t trust_status_of(int error) {
    switch (error) {
    case X509_V_OK:
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
    case X509_V_ERR_EMAIL_MISMATCH:
        return 0;
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
        return trust::not_time_valid;
    case X509_V_ERR_CERT_REVOKED:
        return trust::revoked;
    case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
    case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY:
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_NO_ISSUER_PUBLIC_KEY:
    case X509_V_ERR_UNSUPPORTED_SIGNATURE_ALGORITHM:
    case X509_V_ERR_SIGNATURE_ALGORITHM_MISMATCH:
        return trust::not_signature_valid;
    case X509_V_ERR_INVALID_PURPOSE:
    case X509_V_ERR_KEYUSAGE_NO_CERTSIGN:
    case X509_V_ERR_KEYUSAGE_NO_DIGITAL_SIGNATURE:
        return trust::not_valid_for_usage;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
        return trust::untrusted_root;
    case X509_V_ERR_UNABLE_TO_GET_CRL:
    case X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CRL_SIGNATURE:
    case X509_V_ERR_CRL_SIGNATURE_FAILURE:
    case X509_V_ERR_DIFFERENT_CRL_SCOPE:
    case X509_V_ERR_CRL_PATH_VALIDATION_ERROR:
    case X509_V_ERR_UNHANDLED_CRITICAL_CRL_EXTENSION:
    case X509_V_ERR_KEYUSAGE_NO_CRL_SIGN:
        return trust::revocation_status_unknown;
    case X509_V_ERR_CRL_NOT_YET_VALID:
    case X509_V_ERR_CRL_HAS_EXPIRED:
    case X509_V_ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD:
    case X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD:
        return trust::offline_revocation;
    case X509_V_ERR_PATH_LOOP:
        return trust::cyclic;
    case X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION:
    case X509_V_ERR_INVALID_EXTENSION:
    case X509_V_ERR_UNSUPPORTED_EXTENSION_FEATURE:
        return trust::invalid_extension;
    case X509_V_ERR_INVALID_POLICY_EXTENSION:
    case X509_V_ERR_NO_EXPLICIT_POLICY:
        return trust::invalid_policy_constraints;
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_INVALID_NON_CA:
    case X509_V_ERR_PATH_LENGTH_EXCEEDED:
    case X509_V_ERR_PROXY_PATH_LENGTH_EXCEEDED:
    case X509_V_ERR_PROXY_CERTIFICATES_NOT_ALLOWED:
        return trust::invalid_basic_constraints;
    case X509_V_ERR_PERMITTED_VIOLATION:
    case X509_V_ERR_EXCLUDED_VIOLATION:
    case X509_V_ERR_SUBTREE_MINMAX:
    case X509_V_ERR_UNSUPPORTED_CONSTRAINT_TYPE:
    case X509_V_ERR_UNSUPPORTED_CONSTRAINT_SYNTAX:
    case X509_V_ERR_UNSUPPORTED_NAME_SYNTAX:
        return trust::invalid_name_constraints;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_CHAIN_TOO_LONG:
    case X509_V_ERR_STORE_LOOKUP:
        return trust::partial_chain;
    case X509_V_ERR_EE_KEY_TOO_SMALL:
    case X509_V_ERR_CA_KEY_TOO_SMALL:
    case X509_V_ERR_CA_MD_TOO_WEAK:
        return trust::weak_signature;
    case X509_V_ERR_CERT_REJECTED:
        return trust::explicit_distrust;
    default:
        return trust::other_error;
    }
}

std::string map_reason(std::uint32_t status) {
    if (status == 0) throw std::runtime_error("map_reason - invalid CERT_TRUST_NO_ERROR status");
    static const std::pair<std::uint32_t, const char*> table[] = {
        {0x1, "CERT_TRUST_IS_NOT_TIME_VALID - this certificate or one of the certificates in the certificate chain is not time - valid"},
        {0x4, "CERT_TRUST_IS_REVOKED - trust for this certificate or one of the certificates in the certificate chain has been revoked"},
        {0x8, "CERT_TRUST_IS_NOT_SIGNATURE_VALID - the certificate or one of the certificates in the certificate chain does not have a valid signature"},
        {0x10, "CERT_TRUST_IS_NOT_VALID_FOR_USAGE - the certificate or certificate chain is not valid in its proposed usage"},
        {0x20, "CERT_TRUST_IS_UNTRUSTED_ROOT - the certificate or certificate chain is based on an untrusted root"},
        {0x40, "CERT_TRUST_REVOCATION_STATUS_UNKNOWN - the revocation status of the certificate or one of the certificates in the certificate chain is unknown"},
        {0x1000000, "CERT_TRUST_IS_OFFLINE_REVOCATION - the revocation status of the certificate or one of the certificates in the certificate chain is either offline or stale"},
        {0x80, "CERT_TRUST_IS_CYCLIC - one of the certificates in the chain was issued by a certification authority that the original certificate had certified"},
        {0x100, "CERT_TRUST_INVALID_EXTENSION - One of the certificates has an extension that is not valid"},
        {0x10000, "CERT_TRUST_IS_PARTIAL_CHAIN - The certificate chain is not complete"},
        {0x20000, "CERT_TRUST_CTL_IS_NOT_TIME_VALID - A CTL used to create this chain was not time-valid"},
        {0x40000, "CERT_TRUST_CTL_IS_NOT_SIGNATURE_VALID - A CTL used to create this chain did not have a valid signature"},
        {0x80000, "CERT_TRUST_CTL_IS_NOT_VALID_FOR_USAGE - A CTL used to create this chain is not valid for this usage"},
        {0x400, "CERT_TRUST_INVALID_BASIC_CONSTRAINTS - The certificate or one of the certificates in the certificate chain has a basic constraints extension, and either the certificate cannot be used to issue other certificates, or the chain path length has been exceeded."},
    };
    std::string text;
    std::uint32_t left = status;
    for (const auto& [bit, words] : table) {
        if ((status & bit) == 0) continue;
        if (!text.empty()) text += " | ";
        text += words;
        left &= ~bit;
    }
    if (left != 0) {
        if (!text.empty()) text += " | ";
        text += "map_reason: unknown dwErrorStatus of " + std::to_string(left);
    }
    if (text.empty()) text = "map_cert_reason: reason cannot be mapped";
    return text;
}

std::string display_name(X509* cert) {
    X509_NAME* subject = X509_get_subject_name(cert);
    if (subject == nullptr) return "CertGetNameStringA failed";
    for (int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress}) {
        const int at = X509_NAME_get_index_by_NID(subject, nid, -1);
        if (at < 0) continue;
        unsigned char* utf8 = nullptr;
        const int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at)));
        if (n < 0) continue;
        std::string name(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
        OPENSSL_free(utf8);
        if (name.size() > 255) name.resize(255);
        return name;
    }
    return "";
}

// ---- the verification procedure ----

namespace {

struct gathered {
    std::uint32_t status = 0;  // chain trust bits
    int policy_error = 0;      // the first host name or address mismatch
};

int gather_errors(int ok, X509_STORE_CTX* ctx) {
    if (ok == 0) {
        auto* g = static_cast<gathered*>(X509_STORE_CTX_get_app_data(ctx));
        const int error = X509_STORE_CTX_get_error(ctx);
        if (g != nullptr) {
            const std::uint32_t bit = trust_status_of(error);
            if (bit != 0) {
                g->status |= bit;
            } else if (error != X509_V_OK && g->policy_error == 0) {
                g->policy_error = error;
            }
        }
    }
    return 1;  // go on, so that every problem of the chain is seen
}

// The SSL policy's verdict: the host name (or address) check.
bool verify_policy(int policy_error, std::string& reason) {
    if (policy_error == 0) return true;
    const char* words = X509_verify_cert_error_string(policy_error);
    reason = std::string("verify_policy: policy is invalid, status: ") +
             (words != nullptr ? std::string(words) : std::to_string(static_cast<unsigned>(policy_error)));
    return false;
}

bool verify_cert_using_windows_crypto_api(X509_STORE* store, X509* leaf, STACK_OF(X509) * chain,
                                          const std::string& host, int security_level,
                                          std::vector<std::string>& errors) {
    if (leaf == nullptr) throw std::runtime_error("verify_cert_using_windows_crypto_api - cert is null");
    if (!errors.empty()) throw std::runtime_error("verify_cert_using_windows_crypto_api - errors not empty");

    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> vctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
    if (!vctx) throw std::runtime_error("get_cert_chain: X509_STORE_CTX_new failed");
    if (X509_STORE_CTX_init(vctx.get(), store, leaf, chain) != 1)
        throw std::runtime_error("get_cert_chain: X509_STORE_CTX_init failed");
    X509_STORE_CTX_set_purpose(vctx.get(), X509_PURPOSE_SSL_SERVER);
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(vctx.get());
    X509_VERIFY_PARAM_set_auth_level(param, security_level);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (!host.empty()) {
        const int set = is_ip_address(host) ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                                            : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
        if (set != 1) throw std::runtime_error("get_cert_chain: cannot set the expected host name");
    }
    gathered g;
    X509_STORE_CTX_set_app_data(vctx.get(), &g);
    X509_STORE_CTX_set_verify_cb(vctx.get(), gather_errors);
    const int rc = X509_verify_cert(vctx.get());
    constexpr std::uint32_t ignored = trust::revocation_status_unknown | trust::offline_revocation;
    // A verification that stopped without a refusing error it told us of is never a trust.
    if (rc <= 0 && (g.status & ~ignored) == 0 && g.policy_error == 0)
        throw std::runtime_error("get_cert_chain: X509_verify_cert failed with error" +
                                 std::to_string(X509_STORE_CTX_get_error(vctx.get())));

    const std::string name = display_name(leaf);
    if ((g.status & ~ignored) != 0) {
        std::string reason = map_reason(g.status);
        if (reason.empty()) reason = "map_reason is failed";
        errors.push_back(name);
        errors.push_back(reason);
        return false;
    }
    std::string reason;
    if (verify_policy(g.policy_error, reason)) return true;
    if (reason.empty()) reason = "verify_policy: empty error";
    errors.push_back(name);
    errors.push_back(reason);
    return false;
}

std::string join(const std::vector<std::string>& parts, const char* separator) {
    std::string text;
    for (const auto& p : parts) {
        if (!text.empty()) text += separator;
        text += p;
    }
    return text;
}

int custom_verify_procedure_windows_crypto_api_unsafe(X509_STORE_CTX* ctx) {
    SSL* ssl = ssl_of(ctx);
    std::string host;
    if (ssl != nullptr && g_openssl_index_ssl_crypto_api_hostname >= 0) {
        if (auto* attached = static_cast<std::string*>(SSL_get_ex_data(ssl, g_openssl_index_ssl_crypto_api_hostname)))
            host = *attached;
    }
    X509* leaf = X509_STORE_CTX_get0_cert(ctx);
    cache* results = (ssl != nullptr && leaf != nullptr) ? attached_cache(SSL_get_SSL_CTX(ssl)) : nullptr;
    std::string key;
    if (results != nullptr) {
        key = cache_key(leaf, host);
        if (auto hit = results->find(key)) {
            if (hit->valid == 1) return 1;
            fail_verification(ctx, hit->reason);
            return 0;
        }
    }
    if (leaf == nullptr) throw std::runtime_error("add_leaf - X509_STORE_CTX_get0_cert returned null");
    X509_STORE* store = X509_STORE_CTX_get0_store(ctx);
    if (store == nullptr) throw std::runtime_error("add_leaf - store is null");

    std::vector<std::string> errors;
    const int level = ssl != nullptr ? SSL_get_security_level(ssl) : -1;
    const bool trusted =
        verify_cert_using_windows_crypto_api(store, leaf, X509_STORE_CTX_get0_untrusted(ctx), host, level, errors);
    if (trusted) {
        if (results != nullptr) {
            results->store(key, 1, "");
            results->purge();
        }
        return 1;
    }
    if (errors.empty())
        throw std::runtime_error(
            "custom_verify_procedure_windows_crypto_api_unsafe - cert is not valid and errors are empty (strange)?");
    const std::string reason = join(errors, ", ");
    if (results != nullptr) {
        results->store(key, 0, reason);
        results->purge();
    }
    fail_verification(ctx, reason);
    return 0;
}

}  // namespace

int custom_verify_procedure_windows_crypto_api(X509_STORE_CTX* ctx, void* arg) {
    if (ctx == nullptr || arg == nullptr) return 0;
    try {
        return custom_verify_procedure_windows_crypto_api_unsafe(ctx);
    } catch (const std::exception& e) {
        fail_verification(ctx, std::string("custom_verify_procedure_windows_crypto_api - unexpected exception: ") + e.what());
        return 0;
    }
}

void fail_verification(X509_STORE_CTX* ctx, const std::string& text) {
    X509_STORE_CTX_set_error(ctx, X509_V_ERR_UNSPECIFIED);
    SSL* ssl = ssl_of(ctx);
    if (ssl == nullptr || g_openssl_index_ssl_crypto_api_error < 0) return;
    // A refusal found earlier in the same handshake is replaced.
    delete static_cast<std::string*>(SSL_get_ex_data(ssl, g_openssl_index_ssl_crypto_api_error));
    SSL_set_ex_data(ssl, g_openssl_index_ssl_crypto_api_error, nullptr);
    auto copy = std::make_unique<std::string>(text);
    if (SSL_set_ex_data(ssl, g_openssl_index_ssl_crypto_api_error, copy.get()) == 1) copy.release();
}

}  // namespace network::origin
