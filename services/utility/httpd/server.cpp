#include "services/utility/httpd/server.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "include.core/utility/text/text.hpp"
#include "platform/limits.hpp"

namespace utility::httpd {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

std::string_view request::field(std::string_view name) const {
    for (const auto& h : headers)
        if (utility::text::iequals(h.name, name)) return h.value;
    return {};
}

void response::set(std::string name, std::string value) {
    for (auto& h : headers) {
        if (utility::text::iequals(h.name, name)) {
            h.value = std::move(value);
            return;
        }
    }
    headers.push_back(header{std::move(name), std::move(value)});
}

void response::text(unsigned code, std::string text) {
    status = code;
    set("Content-Type", "text/plain; charset=utf-8");
    body = std::move(text);
}

namespace {

std::string ip_text(const asio::ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
    return a.to_string();
}

std::string host_port(const std::string& host, unsigned port) {
    if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
    return host + ":" + std::to_string(port);
}

std::string reason(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
        return errno_text(ec.value());
    return ec.message();
}

// An unnamed file in the folder; where the file system has none, a named one removed at once.
int unnamed_file(const std::string& folder) {
    const std::string dir = folder.empty() ? "/tmp" : folder;
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    std::string name = dir + "/.body-XXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(name.c_str());
    return fd;
}

bool write_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// Out of descriptors or memory: the accept is worth retrying once there is some again.
bool exhaustion(const boost::system::error_code& ec) {
    if (ec.category() != boost::system::system_category() && ec.category() != boost::system::generic_category())
        return false;
    return ec.value() == EMFILE || ec.value() == ENFILE || ec.value() == ENOBUFS || ec.value() == ENOMEM;
}

std::int64_t steady_now() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

struct session_base {
    virtual ~session_base() = default;
    virtual void post_cut() = 0;
    virtual void post_drain() = 0;
    virtual void post_resume() {}

    // Whether the connection holds its place without a request to handle or answer (its greeting,
    // the wait for its next request, a head or body still coming), and since when; read by the
    // acceptor under the server's lock when it must make room. A connection that drips its body
    // stays unfinished from the end of its last answer on, however busy it looks.
    void set_unfinished(bool w) {
        if (w && !unfinished) since = steady_now();
        unfinished = w;
    }
    std::atomic<bool> unfinished{true};
    std::atomic<std::int64_t> since{steady_now()};
    bool cut = false;  // chosen to make room; under the server's lock
};

}  // namespace

// What a suspended handshake's resume reaches the server through: cleared before the server's I/O
// context goes, so a late resume finds nothing.
struct resume_gate {
    std::mutex mu;
    server::impl* srv = nullptr;
};

struct server::impl {
    options opt;
    std::mutex mu;
    std::condition_variable cv;
    // The object a live entry points to is still there: its destructor removes the entry first,
    // under the lock.
    struct entry {
        std::weak_ptr<session_base> session;
        session_base* raw = nullptr;
    };
    std::map<std::uint64_t, entry> sessions;
    std::uint64_t next_id = 0;
    // Sessions whose handshake waits for its certificate: no operation of theirs is pending, so the
    // server holds them until they resume.
    std::map<std::uint64_t, std::shared_ptr<session_base>> suspended;
    std::shared_ptr<resume_gate> gate = std::make_shared<resume_gate>();
    std::atomic<bool> stopping{false};
    std::atomic<bool> draining{false};
    std::uint16_t bound_port = 0;
    std::mutex stop_mu;
    // Destroyed in reverse order: the I/O context (and with it every session) before the TLS context.
    std::optional<asio::ssl::context> ssl;
    std::optional<asio::io_context> ioc;
    // Keeps the I/O threads running while no operation is pending: a drain posted at such a moment
    // would otherwise wait on a context that no thread runs any more.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::optional<tcp::acceptor> acceptor;
    std::optional<asio::steady_timer> accept_pause;
    platform::descriptor_reserve reserve;
    std::vector<std::thread> threads;

    explicit impl(options o) : opt(std::move(o)) { gate->srv = this; }

    // Called under the gate's lock.
    void resume(std::uint64_t id) {
        std::shared_ptr<session_base> s;
        {
            std::lock_guard lock(mu);
            const auto it = suspended.find(id);
            if (it == suspended.end()) return;
            s = std::move(it->second);
            suspended.erase(it);
        }
        s->post_resume();
    }

    const route* find(std::string_view path) const {
        for (const auto& r : opt.routes)
            if (r.prefix ? path.starts_with(r.path) : path == r.path) return &r;
        return nullptr;
    }

    std::uint64_t add(const std::shared_ptr<session_base>& s) {
        std::lock_guard lock(mu);
        const auto id = ++next_id;
        sessions.emplace(id, entry{s, s.get()});
        return id;
    }
    // Whether a new connection may open: below the cap, or once the connection that has held its
    // place longest without a finished request is told to close.
    bool make_room();
    void remove(std::uint64_t id) {
        std::lock_guard lock(mu);
        sessions.erase(id);
        cv.notify_all();
    }

    void accept();
    void on_accept(const beast::error_code& ec, tcp::socket socket);
    void join();
};

namespace {

template <bool Tls>
class session : public session_base, public std::enable_shared_from_this<session<Tls>> {
public:
    using stream_type = std::conditional_t<Tls, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;

    session(server::impl& srv, tcp::socket socket, std::string remote, std::string remote_ip, std::string local_ip)
        : srv_(srv), stream_(make_stream(srv, std::move(socket))), remote_(std::move(remote)),
          remote_ip_(std::move(remote_ip)), local_ip_(std::move(local_ip)) {}

    ~session() override {
        if (fd_ >= 0) ::close(fd_);
        srv_.remove(id_);
    }

    void begin(std::uint64_t id) {
        id_ = id;
        asio::dispatch(stream_.get_executor(), [self = this->shared_from_this()] { self->open(); });
    }

    void post_cut() override {
        asio::post(stream_.get_executor(), [self = this->shared_from_this()] { self->close(); });
    }
    void post_resume() override {
        asio::post(stream_.get_executor(), [self = this->shared_from_this()] { self->handshake(); });
    }
    void post_drain() override {
        asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
            if (!self->busy_) self->close();
        });
    }

private:
    static stream_type make_stream(server::impl& srv, tcp::socket socket) {
        if constexpr (Tls) {
            return stream_type(std::move(socket), *srv.ssl);
        } else {
            return stream_type(std::move(socket));
        }
    }

    beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }
    auto self() { return this->shared_from_this(); }

    void open() {
        set_unfinished(true);
        if constexpr (Tls) {
            if (srv_.opt.tls_connection) srv_.opt.tls_connection(stream_.native_handle(), local_ip_);
            handshake_until_ = std::chrono::steady_clock::now() + srv_.opt.head_timeout;
            handshake();
        } else {
            read_head();
        }
    }

    void handshake() {
        if constexpr (Tls) {
            if (srv_.stopping || srv_.draining) return close();
            const auto left = handshake_until_ - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) return close();
            lowest().expires_after(std::chrono::duration_cast<std::chrono::milliseconds>(left));
            stream_.async_handshake(asio::ssl::stream_base::server, [self = self()](const beast::error_code& ec) {
                if (!ec) return self->read_head();
                if (self->srv_.opt.tls_suspended && SSL_want_x509_lookup(self->stream_.native_handle()))
                    return self->suspend();
                self->close();
            });
        }
    }

    // The certificate is being made elsewhere: the server keeps this session until it is ready.
    void suspend() {
        {
            std::lock_guard lock(srv_.mu);
            srv_.suspended[id_] = self();
        }
        std::weak_ptr<resume_gate> gate = srv_.gate;
        const auto id = id_;
        srv_.opt.tls_suspended(stream_.native_handle(), [gate, id] {
            const auto g = gate.lock();
            if (!g) return;
            std::lock_guard lock(g->mu);
            if (g->srv) g->srv->resume(id);
        });
    }

    void read_head() {
        busy_ = false;
        set_unfinished(true);
        if (srv_.draining) return close();
        parser_.emplace();
        parser_->header_limit(64 * 1024);
        parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
        lowest().expires_after(srv_.opt.head_timeout);
        http::async_read_header(stream_, buffer_, *parser_,
                                [self = self()](const beast::error_code& ec, std::size_t) { self->on_head(ec); });
    }

    void on_head(const beast::error_code& ec) {
        if (ec) return close();
        busy_ = true;
        const auto& msg = parser_->get();
        req_ = request{};
        res_ = response{};
        received_ = 0;
        req_.method = std::string(msg.method_string());
        req_.target = std::string(msg.target());
        req_.path = req_.target.substr(0, req_.target.find('?'));
        req_.version = msg.version();
        for (const auto& f : msg) req_.headers.push_back(header{std::string(f.name_string()), std::string(f.value())});
        req_.remote = remote_;
        req_.remote_ip = remote_ip_;
        req_.local_ip = local_ip_;
        keep_alive_ = msg.keep_alive();

        route_ = srv_.find(req_.path);
        if (!route_) {
            res_.text(404, "404 page not found\n");
            return answer_unread();
        }
        const auto length = parser_->content_length();
        if (length && *length > route_->max_body) return too_large();
        if (route_->body == body_kind::file && !parser_->is_done()) {
            fd_ = unnamed_file(route_->temp_dir);
            if (fd_ < 0) {
                res_.text(500, "Cannot keep the request body: " + errno_text(errno) + "\n");
                return answer_unread();
            }
        }
        if (!parser_->is_done() && utility::text::iequals(msg[http::field::expect], "100-continue")) {
            continue_.emplace(http::status::continue_, msg.version());
            lowest().expires_after(srv_.opt.idle_timeout);
            return http::async_write(stream_, *continue_, [self = self()](const beast::error_code& e, std::size_t) {
                if (e) return self->close();
                self->start_body();
            });
        }
        start_body();
    }

    void start_body() {
        body_due_ = std::chrono::steady_clock::now() + srv_.opt.body_window;
        read_body();
    }

    // Each read takes what has come, so the rate is checked as the bytes arrive.
    void read_body() {
        if (parser_->is_done()) return call();
        auto& b = parser_->get().body();
        b.data = chunk_.data();
        b.size = chunk_.size();
        const auto now = std::chrono::steady_clock::now();
        auto until = now + srv_.opt.idle_timeout;
        if (srv_.opt.min_body_rate > 0) until = std::min(until, body_due_);
        if (until <= now) return close();
        lowest().expires_at(until);
        http::async_read_some(stream_, buffer_, *parser_,
                              [self = self()](const beast::error_code& ec, std::size_t n) { self->on_body(ec, n); });
    }

    void on_body(beast::error_code ec, std::size_t wire) {
        if (ec == http::error::need_buffer) ec = {};
        if (ec) return close();
        if (const auto rate = srv_.opt.min_body_rate; rate > 0) {
            const auto bought = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(static_cast<double>(wire) / static_cast<double>(rate)));
            body_due_ = std::min(body_due_ + bought, std::chrono::steady_clock::now() + srv_.opt.body_window);
        }
        const std::size_t n = chunk_.size() - parser_->get().body().size;
        received_ += n;
        if (received_ > route_->max_body) return too_large();
        if (route_->body == body_kind::buffered) {
            req_.body.append(chunk_.data(), n);
        } else if (!write_all(fd_, chunk_.data(), n)) {
            res_.text(500, "Cannot keep the request body: " + errno_text(errno) + "\n");
            return answer_unread();
        }
        read_body();
    }

    void too_large() {
        if (route_->body == body_kind::buffered) {
            res_.text(413, "request body too large\n");
            keep_alive_ = false;
            return answer_unread();
        }
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        req_.body_too_large = true;
        keep_alive_ = false;
        call();
    }

    void call() {
        set_unfinished(false);
        if (!parser_->is_done()) keep_alive_ = false;
        req_.body_fd = fd_;
        req_.body_size = received_;
        if (fd_ >= 0) ::lseek(fd_, 0, SEEK_SET);
        try {
            route_->handle(req_, res_);
        } catch (const std::exception& e) {
            res_ = response{};
            res_.text(500, std::string(e.what()) + "\n");
        }
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        req_.body_fd = -1;
        write();
    }

    // An answer given before the body was read: the connection ends after it.
    void answer_unread() {
        set_unfinished(false);
        if (!parser_->is_done()) keep_alive_ = false;
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        write();
    }

    void write() {
        if (srv_.stopping) return close();  // closed at once: the answer is cut off too
        auto& r = out_.emplace(static_cast<http::status>(res_.status), req_.version);
        for (const auto& h : res_.headers) r.set(h.name, h.value);
        r.body() = std::move(res_.body);
        r.keep_alive(keep_alive_ && !srv_.draining);
        r.prepare_payload();
        lowest().expires_after(srv_.opt.idle_timeout);
        http::async_write(stream_, r, [self = self()](const beast::error_code& ec, std::size_t) {
            if (ec) return self->close();
            if (!self->out_->keep_alive()) return self->end();
            self->read_head();
        });
    }

    // After the last answer: TLS says so with its close alert before the connection closes.
    void end() {
        busy_ = false;
        set_unfinished(true);
        if constexpr (Tls) {
            lowest().expires_after(std::chrono::seconds(2));
            stream_.async_shutdown([self = self()](const beast::error_code&) { self->linger(); });
        } else {
            linger();
        }
    }

    // Closes the sending side, then reads and drops what the client still sends for a moment, so
    // that an answer given before the body was read reaches it before the connection resets.
    void linger() {
        busy_ = false;
        beast::error_code ignored;
        lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
        if (srv_.draining) return close();  // the server is going away: no waiting for the client
        linger_until_ = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        drop_input();
    }
    void drop_input() {
        const auto left = linger_until_ - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return close();
        lowest().expires_after(std::chrono::duration_cast<std::chrono::milliseconds>(left));
        lowest().async_read_some(asio::buffer(chunk_), [self = self()](const beast::error_code& ec, std::size_t) {
            if (ec) return self->close();
            self->drop_input();
        });
    }

    void close() {
        beast::error_code ignored;
        lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
        lowest().socket().close(ignored);
    }

    server::impl& srv_;
    stream_type stream_;
    std::string remote_, remote_ip_, local_ip_;
    std::uint64_t id_ = 0;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::buffer_body>> parser_;
    std::optional<http::response<http::empty_body>> continue_;
    std::optional<http::response<http::string_body>> out_;
    std::array<char, 64 * 1024> chunk_{};
    request req_;
    response res_;
    const route* route_ = nullptr;
    std::uint64_t received_ = 0;
    int fd_ = -1;
    bool keep_alive_ = true;
    bool busy_ = false;
    std::chrono::steady_clock::time_point linger_until_;
    std::chrono::steady_clock::time_point body_due_;  // the body is cut when no byte came by then
    std::chrono::steady_clock::time_point handshake_until_;
};

}  // namespace

void server::impl::accept() {
    acceptor->async_accept(asio::make_strand(*ioc), [this](const beast::error_code& ec, tcp::socket socket) {
        on_accept(ec, std::move(socket));
    });
}

bool server::impl::make_room() {
    std::shared_ptr<session_base> victim;
    {
        std::lock_guard lock(mu);
        std::size_t open = 0;
        session_base* longest = nullptr;
        std::weak_ptr<session_base>* handle = nullptr;
        for (auto& [id, e] : sessions) {
            if (e.raw->cut) continue;  // closing already
            ++open;
            if (e.raw->unfinished && (!longest || e.raw->since < longest->since)) {
                longest = e.raw;
                handle = &e.session;
            }
        }
        if (open < std::max<std::size_t>(opt.max_connections, 1)) return true;
        if (!longest) return false;
        longest->cut = true;
        victim = handle->lock();
    }
    // Released outside the lock: the last reference runs the session's destructor, which takes it.
    if (victim) victim->post_cut();
    return true;
}

void server::impl::on_accept(const beast::error_code& ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
    {
        std::lock_guard lock(mu);
        if (stopping || draining) return;
    }
    if (ec) {
        platform::descriptor_reserve::outcome out;
        if (exhaustion(ec)) out = reserve.failed(acceptor->native_handle(), ec.value());
        if (out.began && opt.log)
            opt.log("HTTP server on " + host_port(opt.address, bound_port) + ": cannot accept a new connection (" +
                    reason(ec) + "), refusing callers until it can");
        if (out.refused) return accept();  // the caller is told at once; the next one may be waiting
        // Out of memory, or the reserve is gone too: wait a moment rather than spin.
        accept_pause->expires_after(std::chrono::milliseconds(100));
        accept_pause->async_wait([this](const beast::error_code& e) {
            if (!e && acceptor->is_open()) accept();
        });
        return;
    }
    if (const long refused = reserve.accepted(); refused >= 0 && opt.log)
        opt.log("HTTP server on " + host_port(opt.address, bound_port) + ": accepting connections again, " +
                std::to_string(refused) + " refused meanwhile");
    if (!make_room()) {
        // Every connection is being answered: this one goes at once.
        beast::error_code ignored;
        socket.close(ignored);
        accept();
        return;
    }
    beast::error_code e1, e2;
    const auto remote = socket.remote_endpoint(e1);
    const auto local = socket.local_endpoint(e2);
    if (!e1 && !e2) {
        const std::string rip = ip_text(remote.address());
        const std::string lip = ip_text(local.address());
        std::string rtext = host_port(rip, remote.port());
        if (ssl) {
            auto s = std::make_shared<session<true>>(*this, std::move(socket), std::move(rtext), rip, lip);
            s->begin(add(s));
        } else {
            auto s = std::make_shared<session<false>>(*this, std::move(socket), std::move(rtext), rip, lip);
            s->begin(add(s));
        }
    }
    accept();
}

void server::impl::join() {
    for (auto& t : threads) t.join();
    threads.clear();
}

server::server(options o) : impl_(std::make_unique<impl>(std::move(o))) {}

server::~server() { close_now(); }

std::uint16_t server::port() const { return impl_->bound_port; }

std::string server::address_text() const { return host_port(impl_->opt.address, impl_->opt.port); }

error server::start() {
    auto& d = *impl_;
    platform::raise_descriptor_limit();
    const std::string where = "listen tcp " + address_text() + ": ";
    if (d.opt.tls) {
        d.ssl.emplace(asio::ssl::context::tls_server);
        if (auto e = d.opt.tls(d.ssl->native_handle())) return e;
    }
    d.ioc.emplace(static_cast<int>(std::max(1u, d.opt.threads)));
    beast::error_code ec;
    tcp::endpoint ep;
    bool dual = false;
    if (d.opt.address.empty()) {
        ep = tcp::endpoint(asio::ip::address_v6::any(), d.opt.port);
        dual = true;
    } else {
        const auto a = asio::ip::make_address(d.opt.address, ec);
        if (!ec) {
            ep = tcp::endpoint(a, d.opt.port);
        } else {
            tcp::resolver resolver(*d.ioc);
            const auto found = resolver.resolve(d.opt.address, std::to_string(d.opt.port),
                                                tcp::resolver::passive | tcp::resolver::address_configured, ec);
            if (ec || found.empty()) return error(where + "lookup " + d.opt.address + ": " + reason(ec));
            ep = found.begin()->endpoint();
        }
    }
    d.acceptor.emplace(asio::make_strand(*d.ioc));
    d.acceptor->open(ep.protocol(), ec);
    if (ec && dual) {  // no IPv6 on this machine: every IPv4 address
        ep = tcp::endpoint(asio::ip::address_v4::any(), d.opt.port);
        dual = false;
        ec = {};
        d.acceptor->open(ep.protocol(), ec);
    }
    if (ec) return error(where + "socket: " + reason(ec));
    if (dual) d.acceptor->set_option(asio::ip::v6_only(false), ec);
    d.acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    d.acceptor->bind(ep, ec);
    if (ec) return error(where + "bind: " + reason(ec));
    d.acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return error(where + "listen: " + reason(ec));
    d.bound_port = d.acceptor->local_endpoint(ec).port();
    d.accept_pause.emplace(d.acceptor->get_executor());
    d.accept();
    d.work.emplace(d.ioc->get_executor());
    for (unsigned i = 0; i < std::max(1u, d.opt.threads); ++i) d.threads.emplace_back([&d] { d.ioc->run(); });
    return {};
}

void server::close_now() {
    auto& d = *impl_;
    std::lock_guard guard(d.stop_mu);
    {
        std::lock_guard lock(d.mu);
        d.stopping = true;
    }
    {
        // No resume reaches this server from now on.
        std::lock_guard lock(d.gate->mu);
        d.gate->srv = nullptr;
    }
    d.work.reset();
    if (d.ioc) d.ioc->stop();
    d.join();
    std::map<std::uint64_t, std::shared_ptr<session_base>> held;
    {
        std::lock_guard lock(d.mu);
        held.swap(d.suspended);
    }
    held.clear();  // their sockets close while the I/O context is still there
    // Dropping the context drops every pending operation, and with them the sessions and sockets.
    d.accept_pause.reset();
    d.acceptor.reset();
    d.ioc.reset();
}

void server::shutdown(std::chrono::milliseconds grace) {
    auto& d = *impl_;
    std::vector<std::shared_ptr<session_base>> live;
    {
        std::lock_guard lock(d.mu);
        d.draining = true;
        for (auto& [id, e] : d.sessions)
            if (auto s = e.session.lock()) live.push_back(std::move(s));
    }
    if (d.acceptor) {
        asio::post(d.acceptor->get_executor(), [&d] {
            beast::error_code ignored;
            d.acceptor->close(ignored);
            d.accept_pause->cancel();
        });
    }
    for (auto& s : live) s->post_drain();
    live.clear();
    {
        std::unique_lock lock(d.mu);
        d.cv.wait_for(lock, grace, [&d] { return d.sessions.empty(); });
    }
    close_now();
}

}  // namespace utility::httpd
