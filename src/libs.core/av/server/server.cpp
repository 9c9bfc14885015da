#include "libs.core/av/server/server.hpp"

#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <stdexcept>

#include <unistd.h>

#include <spdlog/spdlog.h>

#include "libs.core/av/engine.hpp"
#include "libs.core/av/server/caller_open.hpp"
#include "platform/rpc/server.hpp"

namespace av {

namespace {

using clock = std::chrono::steady_clock;

std::atomic<std::uint64_t> scan_buf_calls{0};

// Before the first scanner is built nothing can be scanned: the caller is told so, never "clean".
constexpr const char* not_ready = "scanner not ready";

long long ms_since(clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start).count();
}

// A safe result with no note is clean; with a note it is an error; otherwise infected. The reason is cut
// to 63 bytes.
void fill(idl::av_result& out, bool safe, const std::string& reason) {
    out.status = safe ? (reason.empty() ? idl::av_clean : idl::av_error) : idl::av_infected;
    out.set_reason(reason);
}

// Runs one scan on the current scanner into a cleared result. `scan` gets the scanner; a failure of the
// service becomes a safe result with its text (or `unknown` when it has none). Answers that text, or
// an empty one when no failure was caught.
template <class Scan>
std::string run(idl::av_result& result, bool needs_scanner, const char* unknown, Scan&& scan) {
    result = idl::av_result{};
    std::string note;
    try {
        const auto current = current_scanner();
        if (!current) {
            if (needs_scanner) fill(result, true, not_ready);
            return note;
        }
        const scan_result r = scan(*current);
        fill(result, r.safe, r.reason);
    } catch (const std::exception& e) {
        note = (e.what() && *e.what()) ? e.what() : unknown;
        fill(result, true, note);
    }
    return note;
}

}  // namespace

std::uint64_t completed_scan_buf_calls() { return scan_buf_calls.load(); }

std::uint32_t scan_buf(const unsigned char* buf, std::uint32_t len, idl::av_result* result) {
    const auto start = clock::now();
    const void* address = buf;
    spdlog::debug("starting server::scan_buf with buffer at {} of {} bytes ...", address, len);
    run(*result, true, "unknown error in scan_buf",
        [&](scanner& s) { return s.scan_buffer(buf, len); });
    const auto n = ++scan_buf_calls;
    spdlog::debug("server::scan_buf {} with buffer at {} of {} bytes completed in {} ms (status {}, reason {})", n,
                  address, len, ms_since(start), static_cast<std::uint32_t>(result->status), result->reason_text());
    return 0;
}

std::uint32_t scan_mem(const char* name, idl::av_result* result) {
    const auto start = clock::now();
    spdlog::info("running server::scan_mem with name {}...", name);
    // The interface answers clean for any name, also before the first scanner exists.
    const std::string note = run(*result, false, "unknown error in scan_mem",
                                 [&](scanner& s) { return s.scan_name(name); });
    if (!note.empty()) spdlog::error("server::scan_mem error '{}'", note);
    spdlog::info("server::scan_mem completed in {} ms ...", ms_since(start));
    return 0;
}

std::uint32_t scan_file(const char* name, idl::av_result* result) {
    const auto start = clock::now();
    spdlog::info("running server::scan_file with name {} ...", name);
    // A caller over the socket gets only what it may read itself, never what the service may.
    const platform::rpc::caller* peer = platform::rpc::current_caller();
    const std::string note = run(*result, true, "unknown error in scan_file", [&](scanner& s) {
        if (!peer) return s.scan_file(name);
        const int fd = open_for_caller(caller_of(peer->uid, peer->gid), name);
        const scan_result r = s.scan_descriptor(fd, name);
        if (fd >= 0) ::close(fd);
        return r;
    });
    if (!note.empty()) spdlog::error("server::scan_file error '{}'", note);
    spdlog::info("server::scan_file completed in {} ms ...", ms_since(start));
    return 0;
}

std::uint32_t dispatch(std::uint32_t opnum, std::string_view body, std::string& reply) {
    namespace rpc = platform::rpc;
    idl::av_result result;
    std::uint32_t answer = 0;
    switch (opnum) {
        case idl::opnum::scan_buf: {
            std::string_view buffer;
            if (!idl::decode_scan_buf(body, buffer, result)) return rpc::status::bad_arguments;
            // Scanned where it was received, without a copy.
            answer = scan_buf(reinterpret_cast<const unsigned char*>(buffer.data()),
                              static_cast<std::uint32_t>(buffer.size()), &result);
            break;
        }
        case idl::opnum::scan_mem:
        case idl::opnum::scan_file: {
            // The name is followed by its closing zero inside the body.
            std::string_view name;
            if (!idl::decode_scan_name(body, name, result)) return rpc::status::bad_arguments;
            answer = opnum == idl::opnum::scan_mem ? scan_mem(name.data(), &result) : scan_file(name.data(), &result);
            break;
        }
        default: return rpc::status::unknown_operation;
    }
    if (answer != 0) return answer;
    reply = idl::encode_result(result);
    return rpc::status::ok;
}

server1::server1(const std::string& socket_folder) {
    const auto start = clock::now();
    spdlog::info("rpc server is being constructed...");
    std::lock_guard lock(mutex_);
    auto rpc = std::make_unique<platform::rpc::server>(idl::interface(), dispatch);
    if (const int e = rpc->bind(socket_folder); e != 0) {
        if (e == ENAMETOOLONG)
            spdlog::error("rpc server: the socket path {} is too long for a socket address", rpc->path());
        else
            spdlog::error("rpc server: cannot bind {}: {}", rpc->path(), std::strerror(e));
        throw std::runtime_error("av::server1 - RpcServerUseProtseq error:" + std::to_string(e));
    }
    if (const int e = rpc->listen(); e != 0)
        throw std::runtime_error("av::server1 - RpcServerListen error:" + std::to_string(e));
    rpc_ = std::move(rpc);
    spdlog::info("rpc server construction completed in {} ms ...", ms_since(start));
}

server1::~server1() {
    std::lock_guard lock(mutex_);
    rpc_->stop();
    rpc_.reset();
    spdlog::info("rpc server is destroyed");
}

std::shared_ptr<server> server_factory::construct(const std::string& socket_folder) {
    return std::make_shared<server1>(socket_folder);
}

}  // namespace av
