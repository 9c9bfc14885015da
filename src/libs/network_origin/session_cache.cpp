#include "libs/network_origin/session_cache.hpp"

#include <iterator>

#include <openssl/ssl.h>

namespace network::origin {

session_cache::session_cache(std::size_t capacity, std::chrono::steady_clock::duration max_age)
    : capacity_(capacity == 0 ? 1 : capacity), max_age_(max_age) {}

session_cache::~session_cache() {
    for (auto& e : order_) SSL_SESSION_free(e.session);
}

std::string session_cache::key(const std::string& address, unsigned short port, const std::string& server_name) {
    // The server name cannot hold a NUL (the handshake refuses one), so the parts stay apart.
    std::string k = address;
    k += '\0';
    k += std::to_string(port);
    k += '\0';
    k += server_name;
    return k;
}

SSL_SESSION* session_cache::find(const std::string& key) {
    std::lock_guard lock(mutex_);
    const auto found = index_.find(key);
    if (found == index_.end()) return nullptr;
    const auto it = found->second;
    if (std::chrono::steady_clock::now() - it->made > max_age_ || SSL_SESSION_is_resumable(it->session) != 1) {
        erase(it);
        return nullptr;
    }
    order_.splice(order_.begin(), order_, it);
    SSL_SESSION_up_ref(it->session);
    return it->session;
}

void session_cache::put(const std::string& key, SSL_SESSION* session) {
    if (session == nullptr) return;
    std::lock_guard lock(mutex_);
    if (const auto found = index_.find(key); found != index_.end()) erase(found->second);
    order_.push_front(entry{key, session, std::chrono::steady_clock::now()});
    index_.emplace(key, order_.begin());
    while (order_.size() > capacity_) erase(std::prev(order_.end()));
}

void session_cache::drop(const std::string& key) {
    std::lock_guard lock(mutex_);
    if (const auto found = index_.find(key); found != index_.end()) erase(found->second);
}

std::size_t session_cache::size() const {
    std::lock_guard lock(mutex_);
    return order_.size();
}

void session_cache::erase(list::iterator it) {
    SSL_SESSION_free(it->session);
    index_.erase(it->key);
    order_.erase(it);
}

}  // namespace network::origin
