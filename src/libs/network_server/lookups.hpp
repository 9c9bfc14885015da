#pragma once
// Name look-ups with the system resolver (getaddrinfo, so /etc/hosts and nsswitch apply), run on a
// pool of look-up threads so that many run at once: a name whose name server never answers holds one
// thread, never the look-ups of other names. Look-ups of the same host and port that are in flight
// together share one system call. The DNS cache (resolver.hpp) stays with the caller.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "libs/workers/pool.hpp"

namespace network {

class name_lookups {
public:
    using endpoints = std::vector<boost::asio::ip::tcp::endpoint>;
    // The endpoints in the order the resolver gave them, or the error of the look-up.
    using completion = std::function<void(const boost::system::error_code&, endpoints)>;

    // At least this many look-ups run at once.
    static constexpr std::size_t default_threads = 32;
    static constexpr std::size_t default_queue = 4096;

    virtual ~name_lookups() = default;

    // Resolves host and port (a TCP service) on a look-up thread; `done` runs on `ex`, never inside this
    // call. A full queue finishes it with `resource_unavailable_try_again`. A look-up cannot be cancelled:
    // a caller that stops waiting ignores the late answer.
    virtual void resolve(const std::string& host, const std::string& port, boost::asio::any_io_executor ex,
                         completion done) = 0;

    // No completion runs after this returns; threads still asking a name server end on their own.
    virtual void stop() = 0;

    virtual workers::statistics stats() const = 0;
    virtual std::string summary() const = 0;
};

struct name_lookups_factory {
    static std::shared_ptr<name_lookups> construct(std::size_t threads = name_lookups::default_threads,
                                                   std::size_t queue = name_lookups::default_queue);
};

}  // namespace network
