#pragma once
// The proxy's performance counters: seven counter sets, each with the one instance "Total", and the
// update operations that every part of the proxy calls (those of the Filters set are beside the filters,
// in libs.core/flt/counters). Updates are lock-free and never fail; before the counters are created and
// after they are released they change nothing.
#include <cstdint>
#include <filesystem>
#include <memory>

namespace platform::perf {
class provider;
}

namespace perf {

class counters {
public:
    virtual ~counters() = default;
};

struct counters_factory {
    // Registers the provider, the seven sets and their "Total" instances. With a folder, the counters are
    // published there as "ostranyd.prom", rewritten every few seconds, until the object is released.
    static std::shared_ptr<counters> create(const std::filesystem::path& publish_dir = {});
};

// The process-wide provider behind the counters (its listing is what gets published).
platform::perf::provider& process_provider();

namespace sessions {
void created();
void destroyed();
void accepted_plain(bool ok);
void accepted_secure(bool ok);
void secure_handshake_failed();
void dropped_client_limits();
void flow_not_recorded();
void creation_posted();
}  // namespace sessions

namespace ca {
void certificate_imitated(std::uint64_t elapsed_ms);
void certificate_faked(std::uint64_t elapsed_ms);
void cache_size(std::uint32_t n);
void faked_cache_size(std::uint32_t n);
}  // namespace ca

namespace dns {
void resolved(bool ok, std::uint64_t elapsed_100ns);
void cache_hit();
void cache_miss();
void cache_size(std::uint32_t n);
}  // namespace dns

namespace client {
void request_received();
void tunnel_request();
void tunnel_opaque();
void tunnel_decrypted();
void request_complete();
void request_fixed_partial();
void request_blocked();
// A request the proxy answers with a client-side error page (400 and the like).
void request_error();
void bytes_read(std::uint64_t n);
void bytes_written(std::uint64_t n);
void bytes_written_throttled(std::uint64_t n);
void write_delayed(std::uint64_t delay_ms);
}  // namespace client

namespace origin {
void connected(bool ok, std::uint64_t elapsed_100ns);
void plain_connection_opened();
void plain_connection_closed();
void secure_connection_opened();
void secure_connection_closed();
void handshake_done(bool ok, std::uint64_t elapsed_100ns);
void response_received();
void response_blocked();
void response_complete();
void response_fixed_partial();
void response_chunked_partial();
void response_streamed_partial();
void bytes_read(std::uint64_t n);
void bytes_written(std::uint64_t n);
}  // namespace origin

namespace auth {
void labels();
void local_users();
void negotiate_kerberos();
void negotiate_ntlm();
}  // namespace auth

}  // namespace perf
