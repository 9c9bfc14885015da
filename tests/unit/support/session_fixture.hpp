#pragma once
// What the session tests share: a history that keeps what it is given, a temporary folder, and a
// loopback proxy in miniature whose accepted sockets become sessions on their own strands.
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "libs.core/protocol/factory.hpp"
#include "libs/history/collector.hpp"
#include "libs/network_origin/connector.hpp"
#include "libs/network_session/responder.hpp"
#include "libs/network_session/session.hpp"
#include "tests/unit/support/service_bundle.hpp"
#include "tests/unit/support/temp_dir.hpp"

namespace ostrany::test {

// A request parsed from its head as a session parses it.
inline std::shared_ptr<br::request> request_of(const std::string& head, std::int32_t style = br::proxy_style) {
    auto r = std::make_shared<br::request>();
    http::factory::construct_request(head, style, r);
    return r;
}

// A response parsed from its head.
inline std::shared_ptr<br::response> response_of(const std::string& head) {
    auto r = std::make_shared<br::response>();
    http::factory::construct_response(head, r);
    return r;
}

// Keeps every recorded flow with the session that recorded it.
class captured_history final : public history::collector {
public:
    void add(std::uint64_t session, const network::flow& flow) override {
        std::lock_guard lock(mutex_);
        records_.emplace_back(session, flow);
    }
    std::vector<std::pair<std::uint64_t, network::flow>> records() {
        std::lock_guard lock(mutex_);
        return records_;
    }
    std::vector<network::flow> flows() {
        std::lock_guard lock(mutex_);
        std::vector<network::flow> out;
        out.reserve(records_.size());
        for (const auto& r : records_) out.push_back(r.second);
        return out;
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<std::uint64_t, network::flow>> records_;
};

// A fresh folder under the system's temporary folder, removed with everything in it.
struct temp_folder {
    std::filesystem::path path;
    explicit temp_folder(const std::string& prefix = "ostrany-session") {
        std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        path = ostrany::test::made_temp_folder(tmpl.data());
    }
    ~temp_folder() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    temp_folder(const temp_folder&) = delete;
    temp_folder& operator=(const temp_folder&) = delete;
};

// The responder with the pages the product ships.
inline std::shared_ptr<network::responder> shipped_responder() {
    return network::responder_factory::construct(std::string(OSTRANY_SOURCE_DIR) + "/src.res/opt/ostrany/etc");
}

// A loopback connection from `browser` (a socket the test holds) to a new socket on `strand`, which
// the session is to own as its accepted connection.
inline std::shared_ptr<boost::asio::ip::tcp::socket> accept_browser(boost::asio::ip::tcp::socket& browser,
                                                                    const std::shared_ptr<network::strand_type>& strand) {
    boost::asio::ip::tcp::acceptor side(browser.get_executor(),
                                        boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    auto accepted = std::make_shared<boost::asio::ip::tcp::socket>(*strand);
    browser.connect(side.local_endpoint());
    side.accept(*accepted);
    return accepted;
}

// A loopback connection from a new socket on `strand` (the session's way to its origin) to `origin`,
// a socket the test holds.
inline std::shared_ptr<boost::asio::ip::tcp::socket> connect_origin(boost::asio::ip::tcp::socket& origin,
                                                                    const std::shared_ptr<network::strand_type>& strand) {
    boost::asio::ip::tcp::acceptor side(origin.get_executor(),
                                        boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    auto towards = std::make_shared<boost::asio::ip::tcp::socket>(*strand);
    towards->connect(side.local_endpoint());
    side.accept(origin);
    return towards;
}

// The real service bundle with the shipped pages, `history` (when given) in place of the access log
// that is written into `folder`, and `folder` for the files a session writes.
inline network::services1 session_services(const std::filesystem::path& folder,
                                           std::shared_ptr<history::collector> history = nullptr) {
    network::services1 services;
    static_cast<network::services&>(services) = service_bundle(folder.string());
    if (history) services.history = std::move(history);
    services.responder = shipped_responder();
    services.settings.temp_dir = folder.string();
    return services;
}

// An origin connector that trusts the system's authorities; none where that store cannot be read.
inline std::shared_ptr<network::origin::connector> system_trust_connector(
    std::shared_ptr<crypto::ilibrary> openssl) {
    try {
        network::origin::connector_config config;
        config.trusted = "/etc/ssl/certs/ca-certificates.crt";
        return network::origin::connector_factory::construct(std::move(openssl), config);
    } catch (const std::exception&) {
        return nullptr;
    }
}

// An I/O context whose owner destroys what is still queued on it, as the server does when it stops:
// a session that only its pending completions hold also holds the context, so without this neither
// would ever go once the context stops running.
class owned_context : public boost::asio::io_context {
public:
    void discard_pending() { shutdown(); }
};

// A plain listener in miniature. The services start as the real bundle with the shipped pages and the
// captured history; the test adjusts them, then calls `run` with what each accepted socket becomes.
struct loopback_proxy {
    using socket_ptr = std::shared_ptr<boost::asio::ip::tcp::socket>;
    using strand_ptr = std::shared_ptr<network::strand_type>;
    using starter = std::function<void(const strand_ptr&, const socket_ptr&)>;

    temp_folder temp;
    std::shared_ptr<owned_context> ios = std::make_shared<owned_context>();
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work =
        boost::asio::make_work_guard(*ios);
    boost::asio::ip::tcp::acceptor acceptor{
        *ios, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)};
    std::shared_ptr<captured_history> history = std::make_shared<captured_history>();
    network::services1 services;
    std::thread thread;

    explicit loopback_proxy(const std::string& temp_prefix = "ostrany-session")
        : temp(temp_prefix), services(session_services(temp.path, history)) {}
    ~loopback_proxy() { stop(); }
    loopback_proxy(const loopback_proxy&) = delete;
    loopback_proxy& operator=(const loopback_proxy&) = delete;

    // Starts accepting; each accepted socket is handed to `how` on its own strand.
    void listen(starter how) {
        on_accept_ = std::move(how);
        accept();
    }
    // Runs the io_context on a thread of its own.
    void run() { thread = std::thread([this] { ios->run(); }); }
    // Closes the acceptor, joins the thread and destroys the sessions still waiting on the context;
    // a derived fixture calls it before its own members go.
    void stop() {
        if (stopped_) return;
        stopped_ = true;
        boost::asio::post(*ios, [this] { acceptor.close(); });
        work.reset();
        ios->stop();
        if (thread.joinable()) thread.join();
        // As the server does: work still out on the pool would deliver to the context that goes.
        if (services.workers) services.workers->stop();
        ios->discard_pending();
    }
    boost::asio::ip::tcp::endpoint endpoint() const { return acceptor.local_endpoint(); }
    std::uint16_t port() const { return acceptor.local_endpoint().port(); }

private:
    void accept() {
        auto strand = std::make_shared<network::strand_type>(boost::asio::make_strand(*ios));
        auto socket = std::make_shared<boost::asio::ip::tcp::socket>(*strand);
        acceptor.async_accept(*socket, [this, strand, socket](const boost::system::error_code& ec) {
            if (ec) return;
            boost::asio::post(*strand, [this, strand, socket] {
                try {
                    on_accept_(strand, socket);
                } catch (const std::exception&) {
                }
            });
            accept();
        });
    }
    starter on_accept_;
    bool stopped_ = false;
};

// Connects to `at`, sends `data` (then shuts the sending side if asked) and reads until the peer closes.
inline std::string file_text(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// The debug file a session left in `folder` (empty when none came within three seconds).
inline std::filesystem::path debug_file(const std::filesystem::path& folder) {
    std::filesystem::path file;
    for (int i = 0; i < 300 && file.empty(); ++i) {
        for (const auto& e : std::filesystem::directory_iterator(folder))
            if (e.path().extension() == ".debug") file = e.path();
        if (file.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return file;
}

inline std::string exchange(const boost::asio::ip::tcp::endpoint& at, const std::string& data,
                            bool close_after = false) {
    boost::asio::io_context ios;
    boost::asio::ip::tcp::socket s(ios);
    s.connect(at);
    if (!data.empty()) boost::asio::write(s, boost::asio::buffer(data));
    if (close_after) s.shutdown(boost::asio::ip::tcp::socket::shutdown_send);
    std::string got;
    char buf[4096];
    boost::system::error_code ec;
    for (;;) {
        const auto n = s.read_some(boost::asio::buffer(buf), ec);
        got.append(buf, n);
        if (ec) return got;
    }
}

}  // namespace ostrany::test
