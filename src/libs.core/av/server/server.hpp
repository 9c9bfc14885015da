#pragma once
// The scanning service's server object, held by the application object for its whole life: the
// local RPC endpoint of the scanning interface, and the interface's three procedures, which run the
// current scanner.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "libs.core/av/idl/scan.hpp"

namespace platform::rpc {
class server;
}

namespace av {

class server {
public:
    virtual ~server() = default;
};

class server1 final : public server, public std::enable_shared_from_this<server1> {
public:
    // Binds the interface's socket in socket_folder and starts serving; throws
    // "av::server1 - <step> error:<errno>" when a step fails.
    explicit server1(const std::string& socket_folder);
    // Stops listening and waits for the calls in progress.
    ~server1() override;
    server1(const server1&) = delete;
    server1& operator=(const server1&) = delete;

private:
    std::mutex mutex_;
    std::unique_ptr<platform::rpc::server> rpc_;
};

struct server_factory {
    static std::shared_ptr<server> construct(const std::string& socket_folder);
};

// The procedures of the interface. Each clears `result` and reports the outcome only through it; the
// answer is always 0.
std::uint32_t scan_buf(const unsigned char* buf, std::uint32_t len, idl::av_result* result);
std::uint32_t scan_mem(const char* name, idl::av_result* result);
std::uint32_t scan_file(const char* name, idl::av_result* result);

// scan_buf calls completed in this process.
std::uint64_t completed_scan_buf_calls();

// One call as the endpoint receives it: the arguments read from the body, the procedure run and its
// [out] arguments written to reply. Answers the call's status.
std::uint32_t dispatch(std::uint32_t opnum, std::string_view body, std::string& reply);

}  // namespace av
