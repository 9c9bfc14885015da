#include "libs/network_server/server.hpp"

#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <spdlog/spdlog.h>

#include "include.core/records/proxy_error.hpp"

namespace network {

namespace {

// Provisional: runs the I/O context on its threads; listeners and sessions come with the server work.
class server1 final : public server {
public:
    server1(const server_config& config, const services& bundle) : services_(bundle) {
        std::lock_guard lock(mutex_);
        ios_ = std::make_shared<boost::asio::io_context>();
        work_ = std::make_unique<work_guard>(ios_->get_executor());
        for (std::uint64_t i = 0; i < config.threads; ++i) {
            threads_.emplace_back([ios = ios_] {
                for (;;) {
                    try {
                        ios->run();
                        return;
                    } catch (const std::exception& e) {
                        spdlog::error("network::server1::run - ignoring unexpected exception {}", e.what());
                    }
                }
            });
        }
    }

    ~server1() override {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            work_.reset();
            ios_->stop();
            threads.swap(threads_);
        }
        for (auto& t : threads) t.join();
    }

private:
    using work_guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
    std::mutex mutex_;
    services services_;
    std::shared_ptr<boost::asio::io_context> ios_;
    std::unique_ptr<work_guard> work_;
    std::vector<std::thread> threads_;
};

}  // namespace

std::shared_ptr<server> server_factory::instance(const server_config& config, const services& bundle) {
    if (config.listeners.empty()) throw OSTRANY_PROXY_ERROR("listener configuration is empty");
    if (!bundle.filter) throw OSTRANY_PROXY_ERROR("filter is empty");
    if (!bundle.history) throw OSTRANY_PROXY_ERROR("history is empty");
    if (!bundle.resolver) throw OSTRANY_PROXY_ERROR("resolver is empty");
    if (!bundle.authenticator) throw OSTRANY_PROXY_ERROR("authenticator is empty");
    if (!bundle.responder) throw OSTRANY_PROXY_ERROR("responder is empty");
    if (!bundle.limiter) throw OSTRANY_PROXY_ERROR("limiter is empty");
    if (!bundle.throttler) throw OSTRANY_PROXY_ERROR("throttler is empty");
    return std::make_shared<server1>(config, bundle);
}

}  // namespace network
