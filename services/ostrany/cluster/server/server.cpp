#include "services/ostrany/cluster/server/server.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "services/ostrany/cluster/common/certs.hpp"
#include "services/ostrany/cluster/common/log.hpp"

namespace cluster::server {

using common::level;
using common::module_server;

namespace {

template <class... A>
void info(fmt::format_string<A...> f, A&&... a) { common::log(level::info, module_server, f, std::forward<A>(a)...); }

constexpr unsigned io_threads = 4;

}  // namespace

void Config::Dump() const {
    common::log(level::info, module_server, ">>Cluster server configuration");
    common::log(level::info, module_server, "Enabled = {}", Enabled);
    common::log(level::info, module_server, "ListenAddr = {}", ListenAddr);
    common::log(level::info, module_server, "ListenPort = {}", ListenPort);
    common::log(level::info, module_server, "SyncMode = {}", SyncMode);
}

HttpServer::~HttpServer() { Stop(); }

void HttpServer::serve(utility::httpd::options o, std::int64_t port) {
    info("{} cluster sync server listening routine is running...", kind());
    utility::error e;
    if (port < 0 || port > 65535) {
        e = utility::error("listen tcp " + address_ + ": invalid port");
    } else {
        server_ = std::make_unique<utility::httpd::server>(std::move(o));
        e = server_->start();
    }
    if (e) {
        if (tls_) common::log(level::error, module_server, "HttpsServer - ListenAndServeTLS failed with error: {}", e.text());
        else common::log(level::error, module_server, "HttpServer - ListenAndServe failed with error: {}", e.text());
        server_.reset();
        info("{} cluster sync server listening routine has stopped.", kind());
        return;
    }
    listening_ = true;
}

void HttpServer::Stop() {
    if (!server_ && !listening_) return;
    info("{} cluster sync server needs to stop, closing internal {} server object...", kind(), kind());
    if (server_) server_->close_now();
    info("{} cluster sync server object is closed, waiting for the listening routine to end...", kind());
    server_.reset();
    if (listening_) info("{} cluster sync server listening routine has stopped.", kind());
    listening_ = false;
    info("{} cluster sync server has been successfully stopped.", kind());
}

namespace {

utility::httpd::options listener_options(Servant& servant, const Config& c) {
    utility::httpd::options o;
    o.address = c.ListenAddr;
    o.port = static_cast<std::uint16_t>(c.ListenPort);
    o.routes = servant.routes();
    o.threads = io_threads;
    o.log = [](const std::string& line) { common::log(level::error, module_server, "{}", line); };
    return o;
}

std::string listen_text(const Config& c) { return c.ListenAddr + ":" + std::to_string(c.ListenPort); }

}  // namespace

utility::error NewHttpServer(Servant& servant, const Config& c, std::unique_ptr<HttpServer>& out) {
    const std::string address = listen_text(c);
    info("Constructing new HTTP cluster sync server on '{}'...", address);
    auto s = std::make_unique<HttpServer>(false, address);
    auto o = listener_options(servant, c);
    s->serve(std::move(o), c.ListenPort);
    info("HTTP cluster sync server constructed successfully.");
    out = std::move(s);
    return {};
}

utility::error NewHttpsServer(Servant& servant, const Config& c, const std::string& myca, bool verify_clients,
                              std::unique_ptr<HttpServer>& out) {
    const std::string address = listen_text(c);
    info("Constructing new HTTPS cluster sync server on '{}'...", address);
    std::shared_ptr<const common::RootCa> ca;
    if (auto e = common::NewRootCa(myca, ca)) return e;
    auto generator = std::make_shared<common::ServerCertificate>(ca);
    auto pool = std::make_shared<common::CaPool>();
    if (verify_clients)
        if (auto e = common::CreateCaPool(myca, *pool)) return e;

    auto o = listener_options(servant, c);
    o.tls = [generator, pool, verify_clients](SSL_CTX* ctx) -> utility::error {
        // Keys are made on the generator's thread: a greeting never holds an I/O thread.
        generator->install_deferred(ctx);
        if (verify_clients) {
            X509_STORE* store = SSL_CTX_get_cert_store(ctx);
            for (const auto& cert : *pool) {
                X509_STORE_add_cert(store, cert.get());
                SSL_CTX_add_client_CA(ctx, cert.get());
            }
            SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        }
        return {};
    };
    o.tls_connection = [](SSL* ssl, const std::string& local_ip) {
        common::ServerCertificate::set_local_address(ssl, local_ip);
    };
    o.tls_suspended = [generator](SSL* ssl, std::function<void()> resume) {
        generator->resume_when_ready(ssl, std::move(resume));
    };
    auto s = std::make_unique<HttpServer>(true, address);
    s->serve(std::move(o), c.ListenPort);
    info("HTTPS cluster sync server constructed successfully.");
    out = std::move(s);
    return {};
}

utility::error NewServer(const Config& c, std::unique_ptr<Server>& out) {
    info("Constructing new cluster sync server...");
    auto s = std::make_unique<Server>();
    if (auto e = NewServant(c, s->servant_)) return e;
    const std::string address = listen_text(c);
    if (c.SyncMode == 0) {
        info("Constructing HTTP server to be listening on {}", address);
        if (auto e = NewHttpServer(*s->servant_, c, s->http_)) return e;
    } else {
        const std::string myca = c.Folders.DataDir + "/etc/myca.pem";
        info("Constructing HTTPS server with mode {} ...", c.SyncMode);
        info("HTTPS server will listen on {}", address);
        info("HTTPS server will load Root CA from {}", myca);
        if (auto e = NewHttpsServer(*s->servant_, c, myca, c.SyncMode == 3, s->https_)) {
            common::log(level::error, module_server, "Cannot construct HTTPS server, error: {}", e.text());
            return e;
        }
    }
    if (c.SyncMode != 3)
        common::log(level::warning, module_server,
                    "The cluster sync server in mode {} asks no client certificate: whoever reaches {} gets the "
                    "nodes' configuration, secrets included",
                    c.SyncMode, address);
    info("New cluster sync server constructed successfully.");
    out = std::move(s);
    return {};
}

void Server::Stop() {
    info("Stopping cluster sync server...");
    std::unique_ptr<HttpServer> http, https;
    {
        std::lock_guard lock(mutex_);
        http = std::move(http_);
        https = std::move(https_);
    }
    if (http) http->Stop();
    if (https) https->Stop();
    info("Cluster sync server stopped successfully.");
}

}  // namespace cluster::server
