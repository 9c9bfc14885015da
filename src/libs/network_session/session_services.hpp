#pragma once
// What every part of one session reads and its states never change: the listener's services and
// settings, the session's strand and debug record, and its time and size limits.
#include <cstdint>
#include <memory>

#include "include.core/records/network_config.hpp"
#include "include.core/records/services.hpp"
#include "libs/network_session/debugger.hpp"
#include "libs/network_session/limits.hpp"
#include "libs/network_session/strand.hpp"

namespace boost::asio { class io_context; }
namespace crypto { class ica; }
namespace network::origin { class connector; }

namespace network {

struct services1;

struct session_services {
    // Checks that the bundle holds what every connection uses; throws std::invalid_argument naming
    // the first service it lacks.
    session_services(std::uint64_t id, std::shared_ptr<boost::asio::io_context> io_context,
                     std::shared_ptr<strand_type> strand, const services1& bundle);

    std::uint64_t id;
    std::shared_ptr<boost::asio::io_context> io_context;
    std::shared_ptr<strand_type> strand;
    // The listener's settings, shared read-only by all its sessions.
    std::shared_ptr<const listener_config> settings;
    // Null unless the listener debugs sessions.
    std::shared_ptr<network::debugger> debugger;
    std::shared_ptr<network::responder> responder;
    std::shared_ptr<br::filter> filter;
    std::shared_ptr<history::collector> history;
    std::shared_ptr<network::resolver> resolver;
    std::shared_ptr<network::name_lookups> lookups;
    std::shared_ptr<workers::pool> workers;
    // Calls that may wait for seconds; the bundle's `workers` when it has none of its own.
    std::shared_ptr<workers::pool> service_workers;
    std::shared_ptr<network::limiter> limiter;
    std::shared_ptr<network::throttler> throttler;
    // May be null: a listener that authenticates nobody has none; the states that need one check.
    std::shared_ptr<auth::verifier> verifier;
    // May be null: the listener's authority, used only to intercept tunnels.
    std::shared_ptr<crypto::ica> ca;
    // May be null in a bundle without origin settings; the origin side checks before it connects.
    std::shared_ptr<origin::connector> connector;
    // The defaults of limits.hpp; a test shortens them for the session it drives.
    network::session_limit_values limits;

    bool debugging() const { return debugger && debugger->enabled(); }
};

// Where a debug record of `source` goes: null unless its session debugs. Any part of a session (or a
// pointer to one) is a source.
inline network::debugger* debug_sink(const session_services& s) { return s.debugging() ? s.debugger.get() : nullptr; }
template <typename Part>
network::debugger* debug_sink(const Part& part) requires requires { part.services(); } {
    return debug_sink(part.services());
}
template <typename Part>
network::debugger* debug_sink(const std::shared_ptr<Part>& part) {
    return part ? debug_sink(*part) : nullptr;
}
template <typename Part>
network::debugger* debug_sink(const Part* part) {
    return part ? debug_sink(*part) : nullptr;
}

}  // namespace network

// Writes a debug record when the session debugs; the text is built only then.
#define OSTRANY_SESSION_DEBUG(source, text)                                                        \
    do {                                                                                           \
        if (auto* ostrany_dbg_sink = ::network::debug_sink(source))                                \
            ostrany_dbg_sink->append(::network::debug_location{__func__, __FILE__, __LINE__}, (text)); \
    } while (0)
