#include "libs/network_server/server.hpp"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <spdlog/spdlog.h>

#include "include.core/records/proxy_error.hpp"
#include "include.core/utility/ip/text.hpp"
#include "include.core/utility/log/rate_limit.hpp"
#include "libs/network_listener/listener.hpp"
#include "libs/network_server/lookups.hpp"
#include "libs/network_server/memory.hpp"
#include "libs/workers/pool.hpp"

namespace network {

namespace {

// An I/O context whose owner can destroy what is still queued on it: completions that were never
// run still hold sessions and their sockets, and those must close when the server goes.
class owned_context final : public boost::asio::io_context {
public:
    explicit owned_context(int concurrency_hint) : boost::asio::io_context(concurrency_hint) {}
    void discard_pending() { shutdown(); }
};

class server1 final : public server {
public:
    server1(const server_config& config, const services& bundle)
        : workers_(bundle.workers), service_workers_(bundle.service_workers), lookups_(bundle.lookups) {
        std::lock_guard lock(mutex_);
        // Run by one thread, the context hands the completions that thread starts straight to its own
        // queue, without taking the shared queue's lock.
        auto ios = std::make_shared<owned_context>(config.threads == 1 ? 1 : BOOST_ASIO_CONCURRENCY_HINT_DEFAULT);
        std::vector<std::shared_ptr<listener>> listeners;
        auto work = std::make_unique<work_guard>(ios->get_executor());
        std::vector<std::thread> threads;
        try {
            auto listening = std::make_shared<std::vector<listening_address>>();
            for (const auto& settings : config.listeners) {
                listening->push_back({settings.address, settings.port});
                // A listener named by a host name listens on the address the name gives it, as the
                // listener itself reads it: that address is the proxy's own as well.
                boost::system::error_code ec;
                boost::asio::ip::tcp::resolver resolver(*ios);
                const auto found = resolver.resolve(settings.address, settings.port, ec);
                if (ec || found.empty()) continue;
                auto address = utility::ip::text_of(found.begin()->endpoint().address());
                if (address != settings.address) listening->push_back({std::move(address), settings.port});
            }
            for (auto settings : config.listeners) {
                settings.listening = listening;
                settings.single_thread = config.threads == 1;
                listeners.push_back(listener_factory::construct(ios, settings, bundle));
            }
            for (std::uint64_t i = 0; i < config.threads; ++i) threads.emplace_back([ios] { run(*ios); });
        } catch (...) {
            // The accepts armed so far hold the context; they go with what is still queued.
            ios->stop();
            for (auto& t : threads) t.join();
            listeners.clear();
            ios->discard_pending();
            throw;
        }
        housekeeping_ = std::make_unique<boost::asio::steady_timer>(*ios);
        ios_ = std::move(ios);
        work_ = std::move(work);
        listeners_ = std::move(listeners);
        threads_ = std::move(threads);
        arm_housekeeping();
    }

    ~server1() override {
        std::vector<std::thread> threads;
        std::shared_ptr<owned_context> ios;
        {
            std::lock_guard lock(mutex_);
            threads.swap(threads_);
            ios.swap(ios_);
            work_.reset();
        }
        if (ios) ios->stop();
        for (auto& t : threads) t.join();
        // Work still out on the pools would post its results to the context that is about to go.
        workers_->stop();
        if (service_workers_) service_workers_->stop();
        lookups_->stop();
        // What the pools went through, for benchmarks and debugging (the info lines at stop are fixed).
        spdlog::debug("{}", workers_->summary());
        spdlog::debug("{}", lookups_->summary());
        {
            std::lock_guard lock(mutex_);
            listeners_.clear();
        }
        if (ios) ios->discard_pending();
        housekeeping_.reset();  // before the context it runs on goes
    }

    std::vector<std::string> listening() override {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& l : listeners_) out.push_back(l->url());
        return out;
    }

private:
    static constexpr std::chrono::seconds housekeeping_period{5};

    // Called under the server mutex, or from the timer's own completion.
    void arm_housekeeping() {
        housekeeping_->expires_after(housekeeping_period);
        housekeeping_->async_wait([this](const boost::system::error_code& ec) {
            if (ec) return;
            // The look walks the whole heap, tens of milliseconds once it is large: on a worker, never on
            // an I/O thread. One look at a time; the job holds what it uses, not the server.
            if (!memory_->looking.exchange(true)) {
                const auto m = memory_;
                const bool queued = workers_->try_submit([m] {
                    try {
                        m->returner.look();
                    } catch (const std::exception& e) {
                        spdlog::error("network::server1::housekeeping - ignoring unexpected exception {}", e.what());
                    }
                    m->looking = false;
                });
                if (!queued) memory_->looking = false;
            }
            arm_housekeeping();
        });
    }

    using work_guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

    // An exception a client's input lets escape may repeat at the client's pace.
    static utility::log::rate_limit& escaped_limit() {
        static utility::log::rate_limit limit;
        return limit;
    }

    // Completion handlers catch their own exceptions; one that escapes anyway must not end the thread.
    static void run(boost::asio::io_context& ios) {
        for (;;) {
            try {
                ios.run();
                return;
            } catch (const std::exception& e) {
                if (std::uint64_t held = 0; escaped_limit().admit(held))
                    spdlog::error("network::server1::run - ignoring unexpected exception {}{}", e.what(),
                                  utility::log::suppressed_note(held));
            } catch (...) {
                if (std::uint64_t held = 0; escaped_limit().admit(held))
                    spdlog::error("network::server1::run - ignoring unexpected exception <not specified>{}",
                                  utility::log::suppressed_note(held));
            }
        }
    }

    const std::shared_ptr<workers::pool> workers_;
    const std::shared_ptr<workers::pool> service_workers_;
    const std::shared_ptr<name_lookups> lookups_;
    std::mutex mutex_;
    std::shared_ptr<owned_context> ios_;
    std::unique_ptr<work_guard> work_;
    std::vector<std::shared_ptr<listener>> listeners_;
    std::vector<std::thread> threads_;
    // Runs on the I/O context; the threads are joined before it goes, so `this` outlives its completion.
    std::unique_ptr<boost::asio::steady_timer> housekeeping_;
    struct memory_watch {
        memory_returner returner;
        std::atomic<bool> looking{false};
    };
    const std::shared_ptr<memory_watch> memory_ = std::make_shared<memory_watch>();
};

network::proxy_error factory_error(int line, const char* text) {
    return network::proxy_error("src/libs/network_server/factory", line, text);
}

}  // namespace

std::shared_ptr<server> server_factory::instance(const server_config& config, const services& bundle) {
    if (config.listeners.empty()) throw factory_error(__LINE__, "listener configuration is empty");
    if (!bundle.filter) throw factory_error(__LINE__, "filter is empty");
    if (!bundle.history) throw factory_error(__LINE__, "history is empty");
    if (!bundle.resolver) throw factory_error(__LINE__, "resolver is empty");
    if (!bundle.authenticator) throw factory_error(__LINE__, "authenticator is empty");
    if (!bundle.responder) throw factory_error(__LINE__, "responder is empty");
    if (!bundle.limiter) throw factory_error(__LINE__, "limiter is empty");
    if (!bundle.throttler) throw factory_error(__LINE__, "throttler is empty");
    if (!bundle.workers) throw factory_error(__LINE__, "workers is empty");
    if (!bundle.lookups) throw factory_error(__LINE__, "lookups is empty");
    return std::make_shared<server1>(config, bundle);
}

}  // namespace network
