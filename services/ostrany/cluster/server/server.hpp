#pragma once
// The master: serves configuration archives to the nodes and stores the logs they upload, over
// HTTP in mode 0 and over HTTPS in every other mode.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/files/error.hpp"
#include "services/ostrany/cluster/server/config.hpp"
#include "services/ostrany/cluster/server/servant.hpp"
#include "services/utility/httpd/server.hpp"

namespace cluster::server {

// One listener with the four routes. A listener that can't be opened is logged, not returned: the
// program runs on without serving.
class HttpServer {
public:
    HttpServer(bool tls, std::string address) : tls_(tls), address_(std::move(address)) {}
    ~HttpServer();
    // Closes the listener and every open connection at once.
    void Stop();

private:
    friend utility::error NewHttpServer(Servant&, const Config&, std::unique_ptr<HttpServer>&);
    friend utility::error NewHttpsServer(Servant&, const Config&, const std::string&, bool,
                                         std::unique_ptr<HttpServer>&);
    void serve(utility::httpd::options o, std::int64_t port);
    const char* kind() const { return tls_ ? "HTTPS" : "HTTP"; }

    bool tls_;
    std::string address_;
    bool listening_ = false;
    std::unique_ptr<utility::httpd::server> server_;
};
using HttpsServer = HttpServer;

utility::error NewHttpServer(Servant& servant, const Config& c, std::unique_ptr<HttpServer>& out);
// TLS with a certificate minted for every handshake from the authority file; with verify_clients
// a client certificate that chains to that file is required.
utility::error NewHttpsServer(Servant& servant, const Config& c, const std::string& myca, bool verify_clients,
                              std::unique_ptr<HttpServer>& out);

class Server {
public:
    void Stop();

private:
    friend utility::error NewServer(const Config& c, std::unique_ptr<Server>& out);
    std::mutex mutex_;
    std::unique_ptr<Servant> servant_;  // outlives the listeners that call it
    std::unique_ptr<HttpServer> http_;
    std::unique_ptr<HttpsServer> https_;
};

utility::error NewServer(const Config& c, std::unique_ptr<Server>& out);

}  // namespace cluster::server
