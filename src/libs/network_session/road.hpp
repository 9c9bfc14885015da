#pragma once
// The request road of a proxy connection between the parsed head and the origin: the request scan,
// the authentication check and its dispatch, the origin connection decision and the origin connector.
#include <cstdint>
#include <memory>
#include <string>

#include "include.core/records/http_headers.hpp"
#include "libs/network_session/session.hpp"

namespace network {

enum class connection_action : std::int32_t { plain_origin = 1, secure_origin = 2, plain_tunnel = 3 };

struct target_factory {
    // The origin host and port of a request addressed to the proxy.
    static network::target parse(const std::shared_ptr<br::request>& request);
};

// Removes Upgrade and the hop-by-hop headers from a head's header list.
void remove_upgrade_from_connection(http::headers& headers);

class scanning_request_headers : public std::enable_shared_from_this<scanning_request_headers> {
public:
    explicit scanning_request_headers(std::shared_ptr<network::session> session);
    virtual ~scanning_request_headers() = default;
    void scan_headers(std::string extra);

protected:
    virtual void block(const std::string& text) = 0;
    virtual void next_step(std::string extra) = 0;
    virtual bool postpone_block(const br::verdict& verdict) = 0;

    std::shared_ptr<network::session> session_;
};

class scanning_proxy_request_headers final : public scanning_request_headers {
public:
    explicit scanning_proxy_request_headers(std::shared_ptr<network::session> session);

protected:
    void block(const std::string& text) override;
    void next_step(std::string extra) override;
    bool postpone_block(const br::verdict& verdict) override;
};

class scanning_origin_request_headers final : public scanning_request_headers {
public:
    explicit scanning_origin_request_headers(std::shared_ptr<network::session> session);

protected:
    void block(const std::string& text) override;
    void next_step(std::string extra) override;
    bool postpone_block(const br::verdict& verdict) override;
};

class check_if_authentication_required : public std::enable_shared_from_this<check_if_authentication_required> {
public:
    explicit check_if_authentication_required(std::shared_ptr<network::session> session);
    void check(std::string extra);

private:
    std::shared_ptr<network::session> session_;
};

class authenticating_request : public std::enable_shared_from_this<authenticating_request> {
public:
    explicit authenticating_request(std::shared_ptr<network::session> session);
    void authenticate(auth_mode mode, std::string extra);

private:
    std::shared_ptr<network::session> session_;
};

class check_if_origin_connect_needed : public std::enable_shared_from_this<check_if_origin_connect_needed> {
public:
    explicit check_if_origin_connect_needed(std::shared_ptr<network::session> session);
    void connect(std::string extra);

private:
    std::shared_ptr<network::session> session_;
};

class origin_connector : public std::enable_shared_from_this<origin_connector> {
public:
    explicit origin_connector(std::shared_ptr<network::session> session);
    void connect(network::target target, connection_action action, std::string extra);

private:
    std::shared_ptr<network::session> session_;
};

}  // namespace network
