#include "libs/network_server/lookups.hpp"

#include <map>
#include <mutex>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace network {

namespace {

using tcp = boost::asio::ip::tcp;

// Host and port as given; the NUL keeps "a:1" + "2" apart from "a" + "1:2".
std::string key_of(const std::string& host, const std::string& port) {
    std::string key;
    key.reserve(host.size() + 1 + port.size());
    key.append(host).append(1, '\0').append(port);
    return key;
}

// The synchronous look-up calls getaddrinfo on the calling thread; the context only gives the
// resolver object a home and never runs.
name_lookups::endpoints system_lookup(const std::string& host, const std::string& port,
                                      boost::system::error_code& error) {
    thread_local boost::asio::io_context home;
    tcp::resolver resolver(home);
    const auto results = resolver.resolve(host, port, tcp::resolver::flags(), error);
    name_lookups::endpoints out;
    if (error) return out;
    out.reserve(results.size());
    for (const auto& entry : results) out.push_back(entry.endpoint());
    return out;
}

class lookups1 final : public name_lookups {
public:
    lookups1(std::size_t threads, std::size_t queue);
    ~lookups1() override;
    lookups1(const lookups1&) = delete;
    lookups1& operator=(const lookups1&) = delete;

    void resolve(const std::string& host, const std::string& port, boost::asio::any_io_executor ex,
                 completion done) override;
    void stop() override;
    workers::statistics stats() const override;
    std::string summary() const override;

private:
    struct waiter {
        boost::asio::any_io_executor ex;
        completion done;
    };
    void finish(const std::string& key, const boost::system::error_code& error, const endpoints& list);

    std::shared_ptr<workers::pool> threads_;
    std::mutex mutex_;
    // The callers of each look-up in flight, by host and port.
    std::map<std::string, std::vector<waiter>> waiting_;
};

lookups1::lookups1(std::size_t threads, std::size_t queue) {
    workers::settings s;
    s.threads = threads;
    s.queue = queue;
    s.name = "ostrany-lookup";
    s.join_on_stop = false;  // a thread asking a dead name server is not waited for
    threads_ = workers::make_pool(s);
}

lookups1::~lookups1() { stop(); }

void lookups1::resolve(const std::string& host, const std::string& port, boost::asio::any_io_executor ex,
                           completion done) {
    std::string key = key_of(host, port);
    {
        std::lock_guard hold(mutex_);
        auto [it, first] = waiting_.try_emplace(key);
        it->second.push_back(waiter{ex, std::move(done)});
        if (!first) return;  // the look-up in flight answers this caller too
    }
    // The pool lives at least as long as any of its work; `this` is reached only through it.
    const std::weak_ptr<workers::pool> pool = threads_;
    const bool queued = threads_->try_submit([this, pool, key, host, port] {
        boost::system::error_code error;
        const auto list = system_lookup(host, port, error);
        if (const auto p = pool.lock()) p->deliver([&] { finish(key, error, list); });
    });
    if (!queued) finish(key, boost::system::errc::make_error_code(boost::system::errc::resource_unavailable_try_again), {});
}

void lookups1::finish(const std::string& key, const boost::system::error_code& error, const endpoints& list) {
    std::vector<waiter> callers;
    {
        std::lock_guard hold(mutex_);
        const auto it = waiting_.find(key);
        if (it == waiting_.end()) return;
        callers = std::move(it->second);
        waiting_.erase(it);
    }
    for (auto& w : callers)
        boost::asio::post(w.ex, [done = std::move(w.done), error, list]() { done(error, list); });
}

void lookups1::stop() {
    threads_->stop();
    std::map<std::string, std::vector<waiter>> dropped;
    std::lock_guard hold(mutex_);
    dropped.swap(waiting_);
}

workers::statistics lookups1::stats() const { return threads_->stats(); }

std::string lookups1::summary() const { return threads_->summary(); }

}  // namespace

std::shared_ptr<name_lookups> name_lookups_factory::construct(std::size_t threads, std::size_t queue) {
    return std::make_shared<lookups1>(threads, queue);
}

}  // namespace network
