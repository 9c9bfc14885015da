#pragma once
// The client of the antivirus scanning service: hands response bodies to it over local RPC and
// returns its judgement. Failures of the call never raise: they become a safe result with the
// failure's text as its reason, so the antivirus filter's fail-safe setting decides.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "include.core/utility/log/rate_limit.hpp"
#include "libs.core/av/idl/scan.hpp"
#include "libs.core/flt/engines_config.hpp"
#include "include.core/records/services.hpp"
#include "platform/rpc/client.hpp"
#include "platform/rpc/server.hpp"

namespace av {

// Clean: safe, no reason. Infected: not safe, the name of what was found. Clean with a note: safe
// with a reason (the service's scan error, or the client's own failure text).
struct result {
    bool safe = true;
    std::string reason;
};

class client {
public:
    virtual ~client() = default;
    virtual result scan_buf(const void* data, std::size_t length) = 0;
    // The same for the client `who` (a user name or an address) of the proxy: a client that fair
    // shares its calls counts them per caller.
    virtual result scan_buf(const void* data, std::size_t length, const std::string& who) {
        (void)who;
        return scan_buf(data, length);
    }
    virtual result scan_mem(const std::string& name) = 0;
    virtual result scan_file(const std::string& name) = 0;
};

// One connection to the service; calls on it follow one another.
class caller {
public:
    explicit caller(std::unique_ptr<platform::rpc::connection> connection) : connection_(std::move(connection)) {}
    virtual ~caller() = default;

    // Raises "rpc scan error: <status>" (std::runtime_error) when the call does not complete.
    idl::av_result scan_buf(const void* data, std::size_t length, platform::rpc::deadline until, std::uint64_t n);
    bool usable() const { return connection_->idle_usable(); }

private:
    std::unique_ptr<platform::rpc::connection> connection_;
};

class client1 final : public client {
public:
    // Calls that run at once, each on a connection of its own: one slow scan does not hold up the
    // others. Each call holds a thread of the services pool, so the calls take half its threads at
    // most, and never more than the service serves at once.
    static constexpr std::size_t max_calls =
        std::min(network::service_threads / 2, platform::rpc::server_limits{}.max_calls);
    // One caller never holds more than half the calls, so another always finds one free at once; and
    // it has at most as many more waiting, so its calls cannot take every thread of the services pool.
    // A call beyond both fails at once.
    static constexpr std::size_t max_calls_per_caller = max_calls / 2;

    client1(std::string temp_folder, std::string socket_folder, std::chrono::milliseconds call_timeout);
    ~client1() override;

    result scan_buf(const void* data, std::size_t length) override;
    result scan_buf(const void* data, std::size_t length, const std::string& who) override;
    result scan_mem(const std::string& name) override;
    result scan_file(const std::string& name) override;

private:
    struct caller_calls {
        std::size_t running = 0;
        std::size_t waiting = 0;
    };
    std::shared_ptr<caller> take(platform::rpc::deadline until);
    void release(const std::string& who, std::shared_ptr<caller> kept);

    std::mutex mutex_;
    std::condition_variable room_;
    std::vector<std::shared_ptr<caller>> idle_;
    std::size_t busy_ = 0;
    std::map<std::string, caller_calls> callers_;  // only callers with a call running or waiting
    const std::string temp_folder_;  // kept as built; no call uses it
    const std::string socket_folder_;
    const std::chrono::milliseconds call_timeout_;
    utility::log::rate_limit warnings_{1, std::chrono::seconds(10)};
};

struct client_factory {
    // The limit of one scan from its start, a wait for a free connection included.
    static constexpr std::chrono::milliseconds default_call_timeout{30000};

    // Raises "av::client - path to temp folder is not valid <path>" unless temp_folder is a folder;
    // makes no call.
    static std::shared_ptr<client> construct(const flt::cfg::av_engine& config,
                                             std::chrono::milliseconds call_timeout = default_call_timeout);
};

}  // namespace av
