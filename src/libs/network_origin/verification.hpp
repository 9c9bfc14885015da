#pragma once
// Origin certificate verification: the trust set-up of a connector's TLS context by mode, the data
// slots that tie verification state to OpenSSL objects, the "certmgr" verification procedure with
// its reason texts, and its result cache.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <openssl/types.h>

namespace boost::asio::ssl { class context; }

namespace network::origin {

struct connector_config;

// Process-wide attached-data slots, registered once by register_indexes; -1 until then.
extern int g_openssl_index_ctx_cache;               // SSL_CTX: the connector's cache
extern int g_openssl_index_ssl_crypto_api_error;    // SSL: owned std::string, the refusal text
extern int g_openssl_index_ssl_crypto_api_hostname; // SSL: owned std::string, the expected host

void register_indexes();

// Verification results per certificate and host name, 30 minutes each; size-capped, least recently
// used entries go first.
class cache {
public:
    using clock = std::function<std::time_t()>;
    static constexpr std::time_t lifetime = 1800;
    static constexpr std::time_t purge_interval = 600;
    static constexpr std::size_t default_capacity = 10000;

    explicit cache(std::size_t capacity = default_capacity, clock now = nullptr);
    cache(const cache&) = delete;
    cache& operator=(const cache&) = delete;
    virtual ~cache();

    struct result {
        std::int32_t valid;  // 1 trusted, 0 not trusted
        std::string reason;
    };
    // An entry past its expiry is a miss.
    std::optional<result> find(const std::string& key);
    void store(const std::string& key, std::int32_t valid, const std::string& reason);
    // Removes expired entries, at most once per purge interval.
    void purge();
    std::size_t size() const;

private:
    struct entry {
        std::int32_t valid;
        std::string reason;
        std::time_t expiry;
        std::list<std::string>::iterator use;
    };
    std::time_t now() const;

    mutable std::mutex mutex_;
    std::map<std::string, entry> entries_;
    std::list<std::string> uses_;  // most recent first
    std::time_t next_purge_;
    std::size_t capacity_;
    clock clock_;
};

// Creates an empty cache and attaches it to `ctx`; the connector detaches and deletes it.
void allocate_cache(SSL_CTX* ctx);
// The cache attached to `ctx`, or nullptr.
cache* attached_cache(SSL_CTX* ctx);

// Trust of the connector's context by verification mode.
void set_trust_by_mode(boost::asio::ssl::context& ctx, const connector_config& config);
// A new store holding the system's trusted roots.
X509_STORE* load_system_store();

// "certmgr": the certificate-verify callback of the whole context; 1 trusts the chain, 0 refuses it.
int custom_verify_procedure_windows_crypto_api(X509_STORE_CTX* ctx, void* arg);

// Refuses the chain under verification and leaves `text` for the handshake's completion.
void fail_verification(X509_STORE_CTX* ctx, const std::string& text);

// Chain trust status bits (the reason table's values).
namespace trust {
constexpr std::uint32_t not_time_valid = 0x1;
constexpr std::uint32_t not_time_nested = 0x2;
constexpr std::uint32_t revoked = 0x4;
constexpr std::uint32_t not_signature_valid = 0x8;
constexpr std::uint32_t not_valid_for_usage = 0x10;
constexpr std::uint32_t untrusted_root = 0x20;
constexpr std::uint32_t revocation_status_unknown = 0x40;
constexpr std::uint32_t cyclic = 0x80;
constexpr std::uint32_t invalid_extension = 0x100;
constexpr std::uint32_t invalid_policy_constraints = 0x200;
constexpr std::uint32_t invalid_basic_constraints = 0x400;
constexpr std::uint32_t invalid_name_constraints = 0x800;
constexpr std::uint32_t partial_chain = 0x10000;
constexpr std::uint32_t weak_signature = 0x100000;
constexpr std::uint32_t offline_revocation = 0x1000000;
constexpr std::uint32_t explicit_distrust = 0x4000000;
// An OpenSSL verification error without a counterpart above; still refuses the chain.
constexpr std::uint32_t other_error = 0x80000000;
}  // namespace trust

// The status bit that stands for OpenSSL verification error `error`; 0 for X509_V_OK and for the
// host name and address mismatches, which the SSL policy check reports.
std::uint32_t trust_status_of(int error);
// The reason text of a chain status.
std::string map_reason(std::uint32_t status);
// The simple display name of a certificate (common name, else unit, organisation, e-mail).
std::string display_name(X509* cert);

// Cache key: fingerprint, subject name and host name, blank-separated.
std::string calculate_X509_digest(X509* cert);
std::string cache_key(X509* cert, const std::string& host);

}  // namespace network::origin
