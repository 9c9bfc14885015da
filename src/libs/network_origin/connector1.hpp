#pragma once
// The listener's origin connector: one TLS client context shared by every TLS origin connection.
#include <mutex>

#include <boost/asio/ssl/context.hpp>

#include "libs/network_origin/connector.hpp"
#include "libs/network_origin/session_cache.hpp"

namespace network::origin {

class connector1 final : public connector {
public:
    explicit connector1(const connector_config& config);
    ~connector1() override;

    std::shared_ptr<conn> make(socket_ptr socket) override;
    std::shared_ptr<pconn> make_plain(socket_ptr socket) override;
    std::shared_ptr<sconn> make_secure(socket_ptr socket) override;

    SSL_CTX* native_handle() { return context_.native_handle(); }
    std::int32_t verification_mode() const { return origin_verification_mode_; }
    // The TLS sessions kept for resumption.
    const std::shared_ptr<session_cache>& sessions() const { return sessions_; }

private:
    std::mutex mutex_;
    std::shared_ptr<session_cache> sessions_ = std::make_shared<session_cache>();
    boost::asio::ssl::context context_;
    std::int32_t origin_verification_mode_;
};

// The context options for a minimum-protocol text, and the lowest version it allows.
struct protocol_floor {
    std::uint64_t options;
    int min_version;
};
protocol_floor protocol_floor_of(const std::string& min_proto);

}  // namespace network::origin
