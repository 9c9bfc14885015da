#pragma once
// The TLS sessions the origin connector made, offered again on the next connection to the same
// origin so that it costs an abbreviated handshake.
#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

#include <openssl/types.h>

// Declared by <openssl/ssl.h>; the same declaration again keeps that header out of this one.
typedef struct ssl_session_st SSL_SESSION;

namespace network::origin {

class session_cache {
public:
    static constexpr std::size_t default_capacity = 10000;
    static constexpr std::chrono::seconds default_max_age{300};

    explicit session_cache(std::size_t capacity = default_capacity,
                           std::chrono::steady_clock::duration max_age = default_max_age);
    ~session_cache();
    session_cache(const session_cache&) = delete;
    session_cache& operator=(const session_cache&) = delete;

    // The key of an origin: its address, port and the server name the handshake sends.
    static std::string key(const std::string& address, unsigned short port, const std::string& server_name);

    // The session kept for `key` with a reference of the caller's own, or null (an entry too old
    // to offer is dropped).
    SSL_SESSION* find(const std::string& key);
    // Keeps `session` (its reference passes to the cache) in place of the one held for `key`.
    void put(const std::string& key, SSL_SESSION* session);
    void drop(const std::string& key);
    std::size_t size() const;

private:
    struct entry {
        std::string key;
        SSL_SESSION* session;
        std::chrono::steady_clock::time_point made;
    };
    using list = std::list<entry>;

    void erase(list::iterator it);

    const std::size_t capacity_;
    const std::chrono::steady_clock::duration max_age_;
    mutable std::mutex mutex_;
    list order_;  // most recently used first
    std::unordered_map<std::string, list::iterator> index_;
};

}  // namespace network::origin
