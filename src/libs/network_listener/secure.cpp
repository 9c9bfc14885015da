#include <filesystem>

#include <boost/asio/post.hpp>
#include <openssl/ssl.h>
#include <spdlog/spdlog.h>

#include "include.core/records/proxy_error.hpp"
#include "libs/network_client/counting.hpp"
#include "libs/network_listener/listeners.hpp"
#include "libs/network_session/session.hpp"

namespace network {

namespace {

std::shared_ptr<boost::asio::ssl::context> make_context(const listener_config& settings) {
    namespace ssl = boost::asio::ssl;
    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    SSL_CTX* native = context->native_handle();
    SSL_CTX_clear_options(native, SSL_CTX_get_options(native));
    SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION);
    // The library's workarounds, and no protocol older than TLS 1.2.
    SSL_CTX_set_options(native, SSL_OP_ALL | SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1);

    const auto pem = boost::asio::buffer(settings.certificate);
    context->use_private_key(pem, ssl::context::pem);
    context->use_certificate_chain(pem);

    if (settings.auth == auth_mode::auth_certs) {
        const std::string& path = settings.client_ca.path;
        if (path.empty() || !std::filesystem::exists(std::filesystem::path(path)))
            throw OSTRANY_PROXY_ERROR(
                "client tls authentication authorities file is empty or does not exist although the client TLS "
                "certificate authentication is enabled");
        context->load_verify_file(path);
        // The certificate request names the accepted authorities.
        if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(path.c_str())) {
            if (sk_X509_NAME_num(names) > 0)
                SSL_CTX_set_client_CA_list(native, names);
            else
                sk_X509_NAME_pop_free(names, X509_NAME_free);
        }
    }
    return context;
}

}  // namespace

secure_listener::secure_listener(std::shared_ptr<boost::asio::io_context> ios, const listener_config& settings,
                                 const services& bundle)
    : listener1(std::move(ios), settings, bundle), context_(make_context(settings_)) {
    std::lock_guard lock(mutex_);
    accept();
}

secure_listener::~secure_listener() {
    {
        std::lock_guard lock(mutex_);
        if (acceptor_) {
            boost::system::error_code ignored;
            acceptor_->close(ignored);
        }
    }
    context_.reset();
}

std::shared_ptr<secure_listener::next> secure_listener::make_next() {
    auto n = std::make_shared<next>();
    n->ios = ios_;
    n->strand = connection_strand();
    n->stream = std::make_shared<boost::asio::ssl::stream<tcp::socket>>(tcp::socket(*n->strand), *context_);
    return n;
}

void secure_listener::accept(std::shared_ptr<next> spare) {
    // The server joins its threads before it destroys a listener, so `this` outlives the handler.
    acceptor_->async_wait(tcp::acceptor::wait_read, [this, spare = std::move(spare)](const boost::system::error_code& ec) {
        handle_ready(ec, spare);
    });
}

void secure_listener::take(const boost::system::error_code& ec, const std::shared_ptr<next>& n) {
    if (ec) {
        counting::accepted_secure(false);
        log_accept_failure("secure_listener", ec);
    } else {
        counting::accepted_secure(true);
        boost::asio::post(*ios_, [this, n] { postpone_creating_secure_session(n); });
    }
}

void secure_listener::handle_ready(const boost::system::error_code& ec, std::shared_ptr<next> spare) {
    // Connections already queued are taken now, not one per turn of the I/O loop.
    take_queued(*this, "secure_listener", ec, std::move(spare));
}

void secure_listener::postpone_creating_secure_session(std::shared_ptr<next> n) {
    try {
        static const services1 stopped;  // what a session made after the listener stopped gets
        std::shared_ptr<const services1> bundle;
        {
            std::lock_guard lock(mutex_);
            bundle = services_;
        }
        auto session = make_secure_session(n->ios, n->strand, bundle ? *bundle : stopped);
        session->start(n->stream, addresses_of(n->peer));
    } catch (const std::exception& e) {
        counting::creation_posted(e);
        const char* what = e.what();
        spdlog::error("secure_listener::postpone_creating_secure_session - ignoring unexpected exception {}",
                      (what && *what) ? what : "<not specified>");
        boost::system::error_code ignored;
        n->stream->next_layer().close(ignored);
    }
}

}  // namespace network
