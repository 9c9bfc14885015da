#include "libs.core/av/client/client.hpp"

#include <array>
#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include <spdlog/spdlog.h>

namespace av {

namespace {

// Numbers the calls in the log; the first call is 1.
std::atomic<std::uint64_t> scan_counter{0};

// The service's answers are one record: anything longer is not a reply of this interface.
constexpr std::size_t max_reply = 1024 * 1024;

[[noreturn]] void fail(std::uint32_t status) { throw std::runtime_error("rpc scan error: " + std::to_string(status)); }

}  // namespace

idl::av_result caller::scan_buf(const void* data, std::size_t length, platform::rpc::deadline until, std::uint64_t n) {
    std::uint32_t status = platform::rpc::status::bad_arguments;
    std::string reply;
    if (length <= platform::rpc::max_frame) {
        const auto args = idl::encode_scan_buf(length);
        const std::array<std::string_view, 3> body{args.prefix, std::string_view(static_cast<const char*>(data), length),
                                                   args.suffix};
        status = connection_->call(idl::interface(), idl::opnum::scan_buf, body, reply, until, max_reply);
    }
    idl::av_result record;
    if (status == platform::rpc::status::ok && !idl::decode_result(reply, record))
        status = platform::rpc::status::call_failed;
    spdlog::debug("{} caller::scan_buf - rpc status {}", n, status);
    if (status != platform::rpc::status::ok) fail(status);
    return record;
}

client1::client1(std::string temp_folder, std::string socket_folder, std::chrono::milliseconds call_timeout)
    : temp_folder_(std::move(temp_folder)), socket_folder_(std::move(socket_folder)), call_timeout_(call_timeout) {
    spdlog::debug("rpc client is being constructed...");
}

client1::~client1() {
    {
        std::lock_guard lock(mutex_);
        idle_.clear();
    }
    spdlog::info("rpc client is destroyed");
}

std::shared_ptr<caller> client1::take(platform::rpc::deadline until) {
    std::shared_ptr<caller> found;
    {
        std::unique_lock lock(mutex_);
        while (!idle_.empty()) {
            auto c = std::move(idle_.back());
            idle_.pop_back();
            // A connection the service closed while it was idle (a restart) would fail this call.
            if (c->usable()) {
                found = std::move(c);
                break;
            }
        }
    }
    if (found) return found;
    std::unique_ptr<platform::rpc::connection> connection;
    const auto status = platform::rpc::connection::open(socket_folder_, idl::interface(), until, connection);
    if (status != platform::rpc::status::ok) fail(status);
    return std::make_shared<caller>(std::move(connection));
}

void client1::release(const std::string& who, std::shared_ptr<caller> kept) {
    {
        std::lock_guard lock(mutex_);
        --busy_;
        auto it = callers_.find(who);
        if (--it->second.running == 0 && it->second.waiting == 0) callers_.erase(it);
        if (kept) idle_.push_back(std::move(kept));
    }
    // Waiters wait for different things (a free call, or a call of their own caller's).
    room_.notify_all();
}

result client1::scan_buf(const void* data, std::size_t length) { return scan_buf(data, length, std::string()); }

result client1::scan_buf(const void* data, std::size_t length, const std::string& who) {
    const auto n = ++scan_counter;
    spdlog::debug("{} client1::scan_buf with buffer at {} of {} bytes starting ...", n, data, length);
    const auto start = std::chrono::steady_clock::now();
    const auto until = start + call_timeout_;
    result r;
    try {
        {
            std::unique_lock lock(mutex_);
            auto& mine = callers_[who];
            if (mine.running + mine.waiting >= 2 * max_calls_per_caller)
                throw std::runtime_error("too many scans of one client at once");
            ++mine.waiting;
            // The map's nodes stay put while others come and go.
            const bool got = room_.wait_until(lock, until, [&] {
                return busy_ < max_calls && mine.running < max_calls_per_caller;
            });
            --mine.waiting;
            if (!got) {
                if (mine.running == 0 && mine.waiting == 0) callers_.erase(who);
                fail(platform::rpc::status::timed_out);
            }
            ++mine.running;
            ++busy_;
        }
        // The slot goes back however the call ends; with the connection only when the call completed
        // (after a failed one the next call connects anew).
        struct slot {
            client1& owner;
            const std::string& who;
            std::shared_ptr<caller> kept;
            ~slot() { owner.release(who, std::move(kept)); }
        } held{*this, who, nullptr};
        auto c = take(until);
        const auto record = c->scan_buf(data, length, until, n);
        held.kept = std::move(c);
        switch (record.status) {
            case idl::av_clean: break;
            case idl::av_infected:
                r.safe = false;
                r.reason = record.reason_text();
                break;
            case idl::av_error: r.reason = record.reason_text(); break;
            default:
                r.reason = "unknown status " + std::to_string(record.status);
                if (std::uint64_t suppressed = 0; warnings_.admit(suppressed))
                    spdlog::warn("client1::scan_buf - the antivirus service answered {}{}", r.reason,
                                 suppressed ? " (" + std::to_string(suppressed) + " similar failures before)" : "");
                break;
        }
    } catch (const std::runtime_error& e) {
        r.safe = true;
        r.reason = *e.what() ? e.what() : "unknown";
        if (std::uint64_t suppressed = 0; warnings_.admit(suppressed))
            spdlog::warn("client1::scan_buf - the body counts as clean: {}{}", r.reason,
                         suppressed ? " (" + std::to_string(suppressed) + " similar failures before)" : "");
    }
    const auto ms = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count() /
                    1000000;
    spdlog::debug("{} client1::scan_buf completed in {} ms (safe {}, reason {})", n, ms, r.safe ? "true" : "false",
                  r.reason);
    return r;
}

result client1::scan_mem(const std::string&) { return {}; }

result client1::scan_file(const std::string&) { return {}; }

std::shared_ptr<client> client_factory::construct(const flt::cfg::av_engine& config,
                                                  std::chrono::milliseconds call_timeout) {
    std::error_code ec;
    const auto st = std::filesystem::status(config.temp_folder, ec);
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
        throw std::filesystem::filesystem_error("status", config.temp_folder, ec);
    if (!std::filesystem::is_directory(st))
        throw std::runtime_error("av::client - path to temp folder is not valid " + config.temp_folder);
    if (config.socket_folder.empty()) throw std::runtime_error("av::client - path to socket folder is empty");
    return std::make_shared<client1>(config.temp_folder, config.socket_folder, call_timeout);
}

}  // namespace av
