#include "libs/perf/counters.hpp"

#include <array>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "libs.core/flt/counters/counters.hpp"
#include "platform/perf.hpp"

namespace perf {

namespace {

using platform::perf::counter_info;
using platform::perf::counter_set_info;
using platform::perf::instance;
using ct = platform::perf::counter_type;

constexpr std::string_view provider_guid = "{2AAD7231-B9BC-4543-8168-6F8D7EF06E6E}";
constexpr std::uint32_t total_id = 1;
constexpr const char* total_name = "Total";
constexpr const char* published_name = "ostranyd.prom";
constexpr std::chrono::seconds publish_interval{5};

constexpr counter_info sessions_counters[] = {
    {1, ct::raw32, "Sessions Created", "Total number of sessions created since the process start"},
    {2, ct::rate32, "Sessions Created Per Second", ""},
    {3, ct::raw32, "Sessions Active", "Number of active Sessions", true},
    {4, ct::raw32, "Accepted Standard Proxy Connections", "Total number of accepted plain proxy connections from the clients"},
    {5, ct::raw32, "Accepted Secure Proxy Connections", "Total number of accepted secure proxy connections from the clients"},
    {6, ct::raw32, "Accepted Secure Proxy Connections / Failed to Handshake",
     "Total number of accepted secure proxy connections from the clients which failed to negotiate appropriate "
     "SSL/TLS parameters during initial handshake"},
    {7, ct::raw32, "Accepted and Dropped Proxy Connections / Client Limits Exceeded",
     "Total number of accepted proxy connections from the clients which were closed with Service Unavailable "
     "verdict due to client exceeding the connection limits (too many open connections or too high rate of "
     "connections per second)"},
    {8, ct::raw32, "Transactions Lost From The Access Log",
     "Total number of finished transactions whose access log line could not be written"},
};

constexpr counter_info ca_counters[] = {
    {1, ct::raw32, "Certificates Imitated", "Total number of imitated site certificates"},
    {2, ct::average_timer, "Certificate Imitation Average Time (ms)",
     "Average time it took to imitate the certificate of the origin server (ms)"},
    {3, ct::average_base, "Certificate Imitation Average Time (Operations)",
     "Base counter for average time it took to imitate the certificate of the origin server (ms)"},
    {4, ct::raw32, "Certificates Faked",
     "Total number of certificates faked without contacting the origin servers either because of DNS errors or "
     "connection errors."},
    {5, ct::average_timer, "Certificate Faking Average Time (ms)",
     "Average time it took to fake the certificate of the target server (ms)"},
    {6, ct::average_base, "Certificate Faking Average Time (Operations)",
     "Base counter for average time it took to fake the certificate of the target server (secs)"},
    {7, ct::raw32, "Certificates Cache Size", "Size of cache of imitated certificates", true},
    {8, ct::raw32, "Certificates Faked Cache Size", "Size of cache of faked certificates", true},
};

constexpr counter_info dns_counters[] = {
    {1, ct::raw32, "DNS Request Count", "Total number of requests to DNS servers configured on this computer"},
    {2, ct::raw32, "DNS Request Success", "Total number of successful requests to DNS servers configured on this computer"},
    {3, ct::raw32, "DNS Request Failure", "Total number of failed requests to DNS servers configured on this computer"},
    {4, ct::raw32, "DNS Cache Hits", "Total number of requests found in the DNS cache"},
    {5, ct::raw32, "DNS Cache Misses", "Total number of requests not found in the DNS cache"},
    {6, ct::raw32, "DNS Cache Size", "Size of cache of DNS requests", true},
    {7, ct::average_timer, "DNS Resolve Average Time (ms)",
     "Average time it took to complete DNS resolve of the origin server name (ms)"},
    {8, ct::average_base, "DNS Resolve Average Time (Operations)",
     "Base counter for average time it took to complete DNS resolve of the origin server name (ms)"},
};

constexpr counter_info client_counters[] = {
    {1, ct::raw32, "Client Requests Total", "Total number of HTTP requests processed from the clients"},
    {2, ct::rate32, "Client Requests Per Second", "Number of HTTP requests from the clients per second"},
    {3, ct::raw32, "Client Tunnel Requests Total", "Total number of HTTP CONNECT requests (tunnels) processed from the clients"},
    {4, ct::raw32, "Client Tunnel Requests Opaque", "Total number of HTTP CONNECT requests (tunnels) which were not decrypted"},
    {5, ct::raw32, "Client Tunnel Requests Decrypted", "Total number of HTTP CONNECT requests (tunnels) which were decrypted"},
    {6, ct::raw32, "Client Requests Complete", "Total number of HTTP requests completely received from the client in one go"},
    {7, ct::raw32, "Client Requests Fixed Partial", "Total number of HTTP requests received from the client in several chunks"},
    {8, ct::raw32, "Client Request Errors", "Total number of HTTP requests received from the client and marked as errors"},
    {9, ct::raw32, "Client Requests Blocked", "Total number of HTTP requests received from the client and blocked"},
    {10, ct::raw64, "Client Bytes Read", "Total number of bytes read from the clients"},
    {11, ct::rate64, "Client Bytes Read Per Second", "Total number of bytes read from the clients per second"},
    {12, ct::raw64, "Client Bytes Written", "Total number of bytes written to the clients"},
    {13, ct::rate64, "Client Bytes Written Per Second", "Total number of bytes written to the clients per second"},
    {14, ct::raw64, "Client Bytes Written Throttled", "Total number of bytes written to the clients with bandwidth throttling"},
    {15, ct::average_timer, "Average Throttle Delay (ms)",
     "Average time that a write to client was delayed to throttle bandwidth (ms)"},
    {16, ct::average_base, "Average Throttle Delay (Operations)",
     "Base counter for average time that a write to client was delayed to throttle bandwidth (ms)"},
};

constexpr counter_info origin_counters[] = {
    {1, ct::raw32, "Origin Connect Success", "Total number of successful TCP connections to the origin servers"},
    {2, ct::raw32, "Origin Connect Failure", "Total number of failed TCP connection attempts to the origin servers"},
    {3, ct::average_timer, "Origin Connect Average Time (ms)", "Average time it took to connect to the origin server (ms)"},
    {4, ct::average_base, "Origin Connect Average Time (Operations)",
     "Base counter for average time it took to connect to the origin server name (ms)"},
    {5, ct::raw32, "Origin Connections Plain", "Total number of plain HTTP connections to origin servers"},
    {6, ct::rate32, "Origin Connections Plain Per Second", ""},
    {7, ct::raw32, "Origin Connections Plain Active", "Active number of plain HTTP connections to origin servers", true},
    {8, ct::raw32, "Origin Connections Secure", "Total number of secure HTTPS connections to origin servers"},
    {9, ct::rate32, "Origin Connections Secure Per Second", ""},
    {10, ct::raw32, "Origin Connections Secure Active", "Active number of secure HTTPS connections to origin servers", true},
    {11, ct::average_timer, "Origin Handshake Average Time (ms)",
     "Average time it took to complete TLS handshake with the origin server (ms)"},
    {12, ct::average_base, "Origin Handshake Average Time (Operations)",
     "Base counter for average time it took to complete TLS handshake with the origin server (ms)"},
    {13, ct::raw32, "Origin Handshake Success", "Total number of successful TLS handshakes to the origin servers"},
    {14, ct::raw32, "Origin Handshake Failure", "Total number of failed TLS handshakes to the origin servers"},
    {15, ct::raw32, "Origin Responses Total", "Total number of HTTP responses retrieved from the origin servers"},
    {16, ct::rate32, "Origin Responses Per Second", "Number of HTTP responses retrieved from the origin servers per second"},
    {17, ct::raw32, "Origin Responses Blocked", "Total number of HTTP responses received from the origin servers and blocked"},
    {18, ct::raw32, "Origin Responses Complete",
     "Total number of HTTP responses completely received from the origin servers in one go"},
    {19, ct::raw32, "Origin Responses Fixed Partial",
     "Total number of HTTP responses of fixed size received from the client in several gos"},
    {20, ct::raw32, "Origin Responses Chunked Partial", "Total number of chunked HTTP responses received from the client in several gos"},
    {21, ct::raw32, "Origin Responses Streamed Partial",
     "Total number of streamed HTTP responses received from the client in several gos"},
    {22, ct::raw64, "Origin Bytes Read", "Total number of bytes read from the origin servers"},
    {23, ct::rate64, "Origin Bytes Read Per Second", "Total number of bytes read from the origin servers per second"},
    {24, ct::raw64, "Origin Bytes Written", "Total number of bytes written to the origin servers"},
    {25, ct::rate64, "Origin Bytes Written Per Second", "Total number of bytes written to the origin servers per second"},
};

constexpr counter_info auth_counters[] = {
    {1, ct::raw32, "Auth Labels", "Total number of requests authenticated using Labels module"},
    {2, ct::raw32, "Auth Local Users", "Total number of requests authenticated using local users database"},
    {3, ct::raw32, "Auth Negotiate Kerberos", "Total number of requests authenticated using Negotiate/Kerberos scheme"},
    {4, ct::raw32, "Auth Negotiate NTLM", "Total number of requests authenticated using Negotiate/NTLM scheme"},
};

enum set_index { s_sessions, s_ca, s_dns, s_client, s_origin, s_auth, s_filters, set_count };

const std::array<counter_set_info, set_count>& set_infos() {
    static const std::array<counter_set_info, set_count> sets = {{
        {"{4CB8AE7C-B62F-4D68-BA6E-BE8AE930776B}", "Ostrany - Sessions", "Performance Counters of Ostrany Application",
         sessions_counters},
        {"{7D149221-DB86-40B9-B9C0-B4F1B047E795}", "Ostrany - Certification Authority",
         "Certification Authority counters of Ostrany", ca_counters},
        {"{2C3452C5-831A-4AC1-81FC-4FF9B70F076D}", "Ostrany - DNS", "DNS counters of Ostrany", dns_counters},
        {"{B1004063-3894-4871-B295-3A861A62532D}", "Ostrany - Client", "Client side counters of Ostrany", client_counters},
        {"{E91BF7ED-97BD-4D8E-B143-3FE7CC8338F3}", "Ostrany - Origin", "Origin side counters of Ostrany", origin_counters},
        {"{19369D62-AB94-4FA8-A770-E122B5B0A0E2}", "Ostrany - Authentication", "Authentication counters of Ostrany",
         auth_counters},
        filters::set_info(),
    }};
    return sets;
}

// The instance handles; null when not created. Updates read them without a lock.
std::array<std::atomic<instance*>, set_count> handles{};

// Active counts behind Sessions 3, Origin 7 and Origin 10.
std::atomic<std::uint64_t> active_sessions{0};
std::atomic<std::uint64_t> active_plain{0};
std::atomic<std::uint64_t> active_secure{0};

std::mutex create_mutex;  // serialises creation and release of the counter objects

instance* handle(set_index s) noexcept { return handles[s].load(std::memory_order_acquire); }

void add(set_index s, std::uint32_t id, std::uint64_t n = 1) noexcept {
    if (instance* i = handle(s)) i->add(id, n);
}

void set(set_index s, std::uint32_t id, std::uint64_t n) noexcept {
    if (instance* i = handle(s)) i->set(id, n);
}

// Lowers the count when it is above zero, as one atomic step; returns the count after the change.
std::uint64_t decrement_above_zero(std::atomic<std::uint64_t>& count) noexcept {
    std::uint64_t v = count.load(std::memory_order_relaxed);
    while (v > 0 && !count.compare_exchange_weak(v, v - 1, std::memory_order_acq_rel, std::memory_order_relaxed)) {
    }
    return v > 0 ? v - 1 : 0;
}

bool any_handle_set() {
    for (const auto& h : handles)
        if (h.load(std::memory_order_acquire)) return true;
    return false;
}

class counters1 final : public counters {
public:
    explicit counters1(const std::filesystem::path& publish_dir);
    ~counters1() override;

private:
    void release();
};

counters1::counters1(const std::filesystem::path& publish_dir) {
    auto& p = process_provider();
    bool ok = p.start(provider_guid) == 0;
    if (ok) {
        for (const auto& s : set_infos()) {
            if (p.set_counter_set_info(s) != 0) {
                ok = false;
                break;
            }
        }
    }
    if (!ok) {
        p.stop();
        throw std::runtime_error("perf::counters1 constructor cannot initialize performance counters");
    }
    for (set_index s : {s_sessions, s_auth, s_ca, s_dns, s_client, s_origin, s_filters}) {
        instance* i = nullptr;
        if (const int rc = p.create_instance(set_infos()[s].guid, total_name, total_id, i); rc != 0) {
            // Nobody could release a half-made object: undo what was made so far.
            release();
            throw std::runtime_error("PerfCreateInstance failed with error: " + std::to_string(rc));
        }
        handles[s].store(i, std::memory_order_release);
        if (s == s_filters) filters::attach(i);
    }
    if (!publish_dir.empty()) p.publish(publish_dir / published_name, publish_interval);
}

counters1::~counters1() { release(); }

void counters1::release() {
    auto& p = process_provider();
    for (set_index s : {s_filters, s_origin, s_client, s_dns, s_ca, s_auth, s_sessions}) {
        instance* i = handles[s].exchange(nullptr, std::memory_order_acq_rel);
        if (s == s_filters) filters::attach(nullptr);
        p.delete_instance(i);
    }
    p.stop();
}

}  // namespace

platform::perf::provider& process_provider() {
    // Never destroyed: an update on another thread during exit still finds its instance.
    static auto* p = new platform::perf::provider();
    return *p;
}

std::shared_ptr<counters> counters_factory::create(const std::filesystem::path& publish_dir) {
    std::lock_guard lock(create_mutex);
    if (any_handle_set())
        throw std::runtime_error(
            "perf::counters_factory::create - counter set instances are already created, second create not possible");
    return std::shared_ptr<counters>(new counters1(publish_dir), [](counters* c) {
        std::lock_guard lock(create_mutex);
        delete c;
    });
}

namespace sessions {
void created() {
    const std::uint64_t n = active_sessions.fetch_add(1, std::memory_order_acq_rel) + 1;
    add(s_sessions, 1);
    add(s_sessions, 2);
    set(s_sessions, 3, n);
}
void destroyed() { set(s_sessions, 3, decrement_above_zero(active_sessions)); }
void accepted_plain(bool ok) {
    if (ok) add(s_sessions, 4);
}
void accepted_secure(bool ok) {
    if (ok) add(s_sessions, 5);
}
void secure_handshake_failed() { add(s_sessions, 6); }
void dropped_client_limits() { add(s_sessions, 7); }
void flow_not_recorded() { add(s_sessions, 8); }
void creation_posted() {}
}  // namespace sessions

namespace ca {
void certificate_imitated(std::uint64_t elapsed_ms) {
    add(s_ca, 1);
    add(s_ca, 3);
    add(s_ca, 2, elapsed_ms * 1000);
}
void certificate_faked(std::uint64_t elapsed_ms) {
    add(s_ca, 4);
    add(s_ca, 6);
    add(s_ca, 5, elapsed_ms * 1000);
}
void cache_size(std::uint32_t n) { set(s_ca, 7, n); }
void faked_cache_size(std::uint32_t n) { set(s_ca, 8, n); }
}  // namespace ca

namespace dns {
void resolved(bool ok, std::uint64_t elapsed_100ns) {
    add(s_dns, 1);
    add(s_dns, ok ? 2 : 3);
    add(s_dns, 8);
    add(s_dns, 7, elapsed_100ns / 10);
}
void cache_hit() { add(s_dns, 4); }
void cache_miss() { add(s_dns, 5); }
void cache_size(std::uint32_t n) { set(s_dns, 6, n); }
}  // namespace dns

namespace client {
void request_received() {
    add(s_client, 1);
    add(s_client, 2);
}
void tunnel_request() { add(s_client, 3); }
void tunnel_opaque() { add(s_client, 4); }
void tunnel_decrypted() { add(s_client, 5); }
void request_complete() { add(s_client, 6); }
void request_fixed_partial() { add(s_client, 7); }
void request_error() { add(s_client, 8); }
void request_blocked() { add(s_client, 9); }
void bytes_read(std::uint64_t n) {
    add(s_client, 10, n);
    add(s_client, 11, n);
}
void bytes_written(std::uint64_t n) {
    add(s_client, 12, n);
    add(s_client, 13, n);
}
void bytes_written_throttled(std::uint64_t n) { add(s_client, 14, n); }
void write_delayed(std::uint64_t delay_ms) {
    add(s_client, 16);
    add(s_client, 15, delay_ms * 1000);
}
}  // namespace client

namespace origin {
void connected(bool ok, std::uint64_t elapsed_100ns) {
    add(s_origin, ok ? 1 : 2);
    add(s_origin, 4);
    add(s_origin, 3, elapsed_100ns / 10);
}
void plain_connection_opened() {
    const std::uint64_t n = active_plain.fetch_add(1, std::memory_order_acq_rel) + 1;
    add(s_origin, 5);
    add(s_origin, 6);
    set(s_origin, 7, n);
}
void plain_connection_closed() { set(s_origin, 7, decrement_above_zero(active_plain)); }
void secure_connection_opened() {
    const std::uint64_t n = active_secure.fetch_add(1, std::memory_order_acq_rel) + 1;
    add(s_origin, 8);
    add(s_origin, 9);
    set(s_origin, 10, n);
}
void secure_connection_closed() { set(s_origin, 10, decrement_above_zero(active_secure)); }
void handshake_done(bool ok, std::uint64_t elapsed_100ns) {
    add(s_origin, 12);
    add(s_origin, 11, elapsed_100ns / 10);
    add(s_origin, ok ? 13 : 14);
}
void response_received() {
    add(s_origin, 15);
    add(s_origin, 16);
}
void response_blocked() { add(s_origin, 17); }
void response_complete() { add(s_origin, 18); }
void response_fixed_partial() { add(s_origin, 19); }
void response_chunked_partial() { add(s_origin, 20); }
void response_streamed_partial() { add(s_origin, 21); }
void bytes_read(std::uint64_t n) {
    add(s_origin, 22, n);
    add(s_origin, 23, n);
}
void bytes_written(std::uint64_t n) {
    add(s_origin, 24, n);
    add(s_origin, 25, n);
}
}  // namespace origin

namespace auth {
void labels() { add(s_auth, 1); }
void local_users() { add(s_auth, 2); }
void negotiate_kerberos() { add(s_auth, 3); }
void negotiate_ntlm() { add(s_auth, 4); }
}  // namespace auth

}  // namespace perf
