// One exchange with the safe-browsing service, on an I/O context of its own (never the proxy's), all
// of it within one time limit.
#include <csignal>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <netdb.h>

#include "libs.core/gsb/checker.hpp"

namespace gsb {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using steady = std::chrono::steady_clock;

namespace {

[[noreturn]] void step_failed(const char* step, const std::string& message) {
    throw std::runtime_error(std::string(step) + ": " + message);
}

// Name look-ups that were still running at their limit: glibc's resolver threads finish them, and
// their requests must live until then. Later look-ups free the finished ones.
struct lookup {
    std::string host;
    std::string service;
    addrinfo hints{};
    gaicb request{};
};

// Beyond this many unfinished look-ups (a dead name server) a new one fails at once rather than
// queue behind them.
constexpr std::size_t max_abandoned_lookups = 64;

std::mutex abandoned_mutex;
std::vector<std::unique_ptr<lookup>> abandoned;

void free_lookup(lookup& l) {
    if (l.request.ar_result) ::freeaddrinfo(l.request.ar_result);
    l.request.ar_result = nullptr;
}

// Frees the abandoned look-ups that have finished; answers how many are still running.
std::size_t reap_abandoned() {
    std::lock_guard hold(abandoned_mutex);
    std::erase_if(abandoned, [](const std::unique_ptr<lookup>& l) {
        if (::gai_error(&l->request) == EAI_INPROGRESS) return false;
        free_lookup(*l);
        return true;
    });
    return abandoned.size();
}

// The addresses of a host name, looked up on glibc's resolver threads and waited for until `until`
// at most: the check runs on a services thread, which a dead name server must not hold past it.
std::vector<tcp::endpoint> resolve(const std::string& host, std::uint16_t port, steady::time_point until) {
    boost::system::error_code ec;
    const auto literal = asio::ip::make_address(host, ec);
    if (!ec) return {tcp::endpoint(literal, port)};

    if (reap_abandoned() >= max_abandoned_lookups) step_failed("resolve", "too many look-ups unanswered");
    auto l = std::make_unique<lookup>();
    l->host = host;
    l->service = std::to_string(port);
    l->hints.ai_family = AF_UNSPEC;
    l->hints.ai_socktype = SOCK_STREAM;
    l->request.ar_name = l->host.c_str();
    l->request.ar_service = l->service.c_str();
    l->request.ar_request = &l->hints;
    gaicb* list[1] = {&l->request};
    sigevent none{};
    none.sigev_notify = SIGEV_NONE;
    if (const int rc = ::getaddrinfo_a(GAI_NOWAIT, list, 1, &none); rc != 0) step_failed("resolve", ::gai_strerror(rc));
    int rc = EAI_INPROGRESS;
    for (;;) {
        rc = ::gai_error(&l->request);
        if (rc != EAI_INPROGRESS) break;
        const auto left = until - steady::now();
        if (left <= steady::duration::zero()) break;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        const timespec wait{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        ::gai_suspend(list, 1, &wait);
    }
    if (rc == EAI_INPROGRESS) {
        // A request still queued is taken back; one that a resolver thread runs is left to it.
        if (::gai_cancel(&l->request) == EAI_NOTCANCELED) {
            std::lock_guard hold(abandoned_mutex);
            abandoned.push_back(std::move(l));
        } else {
            free_lookup(*l);
        }
        step_failed("resolve", "timed out");
    }
    std::vector<tcp::endpoint> found;
    for (auto* a = l->request.ar_result; rc == 0 && a; a = a->ai_next) {
        tcp::endpoint e;
        if (a->ai_addrlen <= e.capacity()) {
            std::memcpy(e.data(), a->ai_addr, a->ai_addrlen);
            e.resize(a->ai_addrlen);
            found.push_back(e);
        }
    }
    free_lookup(*l);
    if (rc != 0) step_failed("resolve", ::gai_strerror(rc));
    if (steady::now() >= until) step_failed("resolve", "timed out");
    if (found.empty()) step_failed("resolve", "no address found");
    return found;
}

// Runs one asynchronous step on the private context until it completes or the limit passes.
class stepper {
public:
    stepper(asio::io_context& io, tcp::socket& socket, steady::time_point until)
        : io_(io), socket_(socket), until_(until) {}

    template <class Start>
    void run(const char* step, Start&& start) {
        bool done = false;
        boost::system::error_code result;
        start([&](const boost::system::error_code& ec, auto&&...) {
            done = true;
            result = ec;
        });
        io_.restart();
        io_.run_until(until_);
        if (!done) {
            // Closing cancels the step; its handler runs before the locals it points to go away.
            boost::system::error_code ignored;
            socket_.close(ignored);
            io_.restart();
            io_.run();
            step_failed(step, "timed out");
        }
        if (result) {
            last_error_ = result;
            step_failed(step, result.message());
        }
    }
    boost::system::error_code last_error() const { return last_error_; }

private:
    asio::io_context& io_;
    tcp::socket& socket_;
    const steady::time_point until_;
    boost::system::error_code last_error_;
};

}  // namespace

daemon_client::daemon_client(std::string address, std::uint16_t port, std::chrono::milliseconds timeout)
    : address_(std::move(address)), port_(port), timeout_(timeout) {}

std::string daemon_client::post_check(const std::string& body) {
    const auto until = steady::now() + timeout_;
    const auto endpoints = resolve(address_, port_, until);

    asio::io_context io(1);
    tcp::socket socket(io);
    stepper steps(io, socket, until);
    steps.run("connect", [&](auto handler) { asio::async_connect(socket, endpoints, handler); });

    std::string request = "POST /check/request HTTP/1.0\r\n"
                          "Content-Type: application/json\r\n"
                          "Content-Length: " +
                          std::to_string(body.size()) +
                          "\r\n"
                          "Connection: close\r\n\r\n";
    request += body;
    steps.run("write", [&](auto handler) { asio::async_write(socket, asio::buffer(request), handler); });

    asio::streambuf head(max_answer_head);
    auto text = [&] { return std::string_view(static_cast<const char*>(head.data().data()), head.size()); };
    try {
        steps.run("read_until", [&](auto handler) { asio::async_read_until(socket, head, "\r\n", handler); });
    } catch (const std::runtime_error&) {
        if (steps.last_error() == asio::error::not_found) step_failed("read_until", "the answer's head is too large");
        throw;
    }
    const auto status = read_status_line(text());
    try {
        steps.run("read_until", [&](auto handler) { asio::async_read_until(socket, head, "\r\n\r\n", handler); });
    } catch (const std::runtime_error&) {
        if (steps.last_error() == asio::error::not_found) step_failed("read_until", "the answer's head is too large");
        throw;
    }
    const auto all = text();
    const auto head_end = all.find("\r\n\r\n") + 4;
    const auto headers = read_header_lines(all.substr(0, head_end));
    std::string answer(all.substr(head_end));
    if (answer.size() > max_answer_body) step_failed("read", "the answer is larger than 1 MiB");

    // The rest of the body, to the end of the stream.
    const auto before = answer.size();
    answer.resize(max_answer_body + 1);
    std::size_t got = 0;
    bool ended = false;
    while (!ended && before + got < answer.size()) {
        bool done = false;
        boost::system::error_code result;
        std::size_t n = 0;
        socket.async_read_some(asio::buffer(answer.data() + before + got, answer.size() - before - got),
                               [&](const boost::system::error_code& ec, std::size_t bytes) {
                                   done = true;
                                   result = ec;
                                   n = bytes;
                               });
        io.restart();
        io.run_until(until);
        if (!done) {
            boost::system::error_code ignored;
            socket.close(ignored);
            io.restart();
            io.run();
            step_failed("read", "timed out");
        }
        got += n;
        if (result == asio::error::eof) ended = true;
        else if (result) step_failed("read", result.message());
    }
    if (!ended) step_failed("read", "the answer is larger than 1 MiB");
    answer.resize(before + got);
    return accept_answer(status, headers, std::move(answer));
}

bool daemon_client::check(const std::string& url, check_result& result) {
    try {
        const auto body = post_check(make_request_body(url));
        const auto answer = read_answer_body(body);
        result.safe = answer.safe;
        result.url = answer.url;
        if (!answer.safe) result.threats = describe_threats(answer.threats);
        return true;
    } catch (const std::exception& e) {
        result.url = url;
        result.error = e.what();
        return false;
    }
}

}  // namespace gsb
