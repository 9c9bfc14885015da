// kestrel-rpc [--sockets DIR] [--garbage] [--timeout-ms N] scan-buf FILE | scan-mem NAME | scan-file PATH
// One call of kestreld's scanning interface. scan-buf sends the file's bytes, the others the text as
// given. Prints "rpc-status N"; when that is 0 also "status N", "reason TEXT" and "reason-bytes HEX"
// (all 64 bytes of the field). The endpoint folder defaults to kestreld's own,
// <ProgramData>/Mervoss/Ostrany/4.9/var/run/rpc. --garbage fills the record sent with the call with
// 0xAA bytes. Exit 0 when the call completed, 1 when it did not, 2 for a wrong command line.
#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

#include "libs.core/av/idl/scan.hpp"
#include "platform/known_folders.hpp"
#include "platform/rpc/client.hpp"

namespace {

int usage() {
    std::fputs("usage: kestrel-rpc [--sockets DIR] [--garbage] [--timeout-ms N] "
               "scan-buf FILE | scan-mem NAME | scan-file PATH\n",
               stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    namespace rpc = platform::rpc;
    std::string folder =
        platform::known_folder_path(platform::known_folder::program_data) + "/Mervoss/Ostrany/4.9/var/run/rpc";
    bool garbage = false;
    long long timeout_ms = 30000;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--sockets" && i + 1 < argc) folder = argv[++i];
        else if (arg == "--garbage") garbage = true;
        else if (arg == "--timeout-ms" && i + 1 < argc) timeout_ms = std::stoll(argv[++i]);
        else break;
    }
    if (argc - i != 2) return usage();
    const std::string_view command = argv[i];
    const std::string operand = argv[i + 1];

    av::idl::av_result sent;
    if (garbage) {
        sent.status = 0xAAAAAAAAu;
        for (auto& c : sent.reason) c = static_cast<char>(0xAA);
    }
    std::string data;
    std::string head;
    std::string tail;
    std::uint32_t opnum = 0;
    if (command == "scan-buf") {
        std::ifstream in(operand, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "kestrel-rpc: cannot read %s\n", operand.c_str());
            return 2;
        }
        data.assign(std::istreambuf_iterator<char>(in), {});
        auto args = av::idl::encode_scan_buf(data.size(), sent);
        head = std::move(args.prefix);
        tail = std::move(args.suffix);
        opnum = av::idl::opnum::scan_buf;
    } else if (command == "scan-mem" || command == "scan-file") {
        head = av::idl::encode_scan_name(operand, sent);
        opnum = command == "scan-mem" ? av::idl::opnum::scan_mem : av::idl::opnum::scan_file;
    } else {
        return usage();
    }

    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::unique_ptr<rpc::connection> connection;
    std::uint32_t status = rpc::connection::open(folder, av::idl::interface(), until, connection);
    std::string reply;
    if (status == rpc::status::ok) {
        const std::array<std::string_view, 3> body{head, data, tail};
        status = connection->call(av::idl::interface(), opnum, body, reply, until, 1024 * 1024);
    }
    av::idl::av_result got;
    if (status == rpc::status::ok && !av::idl::decode_result(reply, got)) status = rpc::status::call_failed;
    std::printf("rpc-status %u\n", status);
    if (status != rpc::status::ok) return 1;
    std::printf("status %u\nreason %s\nreason-bytes ", got.status, std::string(got.reason_text()).c_str());
    for (const char c : got.reason) std::printf("%02x", static_cast<unsigned char>(c));
    std::printf("\n");
    return 0;
}
