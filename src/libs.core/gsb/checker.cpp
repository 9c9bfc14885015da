#include "libs.core/gsb/checker.hpp"

#include <algorithm>
#include <stdexcept>

#include <boost/asio/ip/address.hpp>
#include <spdlog/spdlog.h>

namespace gsb {

namespace {

std::int64_t wall_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Whether lookups stay on this machine: a loopback literal or the name "localhost".
bool is_loopback(const std::string& address) {
    boost::system::error_code ec;
    const auto a = boost::asio::ip::make_address(address, ec);
    if (!ec) return a.is_loopback() || (a.is_v6() && a.to_v6().is_v4_mapped() &&
                                        boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()).is_loopback());
    return address == "localhost";
}

}  // namespace

verdict_cache::verdict_cache(std::uint32_t cache_time, clock now, std::size_t capacity)
    : cache_time_(cache_time), now_(std::move(now)), capacity_(capacity == 0 ? 1 : capacity),
      next_purge_(this->now() + purge_interval) {}

std::int64_t verdict_cache::now() const { return now_ ? now_() : wall_seconds(); }

bool verdict_cache::find(const std::string& url, check_result& out) {
    const auto it = entries_.find(url);
    if (it == entries_.end() || now() > it->second->expiry) return false;
    order_.splice(order_.begin(), order_, it->second);
    out = it->second->result;
    return true;
}

void verdict_cache::store(const std::string& url, const check_result& result) {
    const auto expiry = now() + cache_time_;
    if (const auto it = entries_.find(url); it != entries_.end()) {
        it->second->expiry = expiry;
        it->second->result = result;
        order_.splice(order_.begin(), order_, it->second);
    } else {
        if (entries_.size() >= capacity_) {
            entries_.erase(order_.back().url);
            order_.pop_back();
        }
        order_.push_front(entry{url, expiry, result});
        entries_.emplace(order_.front().url, order_.begin());
    }
    purge();
}

void verdict_cache::purge() {
    const auto t = now();
    if (t < next_purge_) return;
    for (auto it = order_.begin(); it != order_.end();) {
        if (it->expiry < t) {
            entries_.erase(it->url);
            it = order_.erase(it);
        } else {
            ++it;
        }
    }
    next_purge_ = t + purge_interval;
}

checker::checker(std::string address, std::uint16_t port, std::uint32_t cache_time, std::chrono::milliseconds timeout,
                 verdict_cache::clock now)
    : address_(std::move(address)), port_(port), cache_(cache_time, std::move(now)), timeout_(timeout) {}

check_result checker::check(const std::string& url) {
    check_result result;
    std::string address;
    std::uint16_t port = 0;
    {
        std::lock_guard lock(mutex_);
        if (cache_.find(url, result)) return result;
        address = address_;
        port = port_;
    }
    daemon_client client(std::move(address), port, timeout_);
    if (client.check(url, result)) {
        std::lock_guard lock(mutex_);
        cache_.store(url, result);
    } else if (std::uint64_t suppressed = 0; warnings_.admit(suppressed)) {
        // Fail open: the request goes on as if the URL were safe.
        spdlog::warn("gsb::checker - lookup failed, the URL counts as safe: {}{}", result.error.substr(0, 1024),
                     suppressed ? " (" + std::to_string(suppressed) + " similar failures before)" : "");
    }
    return result;
}

std::shared_ptr<ichecker> factory::create(const std::string& address, std::int64_t port, std::int64_t cache_time,
                                          std::chrono::milliseconds timeout) {
    if (address.empty()) throw std::runtime_error("gsb::factory::create - daemon address is empty");
    if (port == 0) throw std::runtime_error("gsb::factory::create - daemon port is zero");
    if (port < 1 || port > 65535) throw std::runtime_error("gsb::factory::create - daemon port is out of range");
    if (!is_loopback(address))
        spdlog::warn("gsb::factory::create - daemon address {} is not a loopback address: the URLs asked travel "
                     "to it unencrypted",
                     address);
    const auto cache = static_cast<std::uint32_t>(std::clamp<std::int64_t>(cache_time, 0, UINT32_MAX));
    return std::make_shared<checker>(address, static_cast<std::uint16_t>(port), cache, timeout);
}

}  // namespace gsb
