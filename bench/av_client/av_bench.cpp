// bench_av_client [calls]: median time of scan_buf with 1 MiB through the real client to a stand-in of
// the scanning service on its Unix socket, which reads each call with the shared frame codec and
// answers clean at once (a real scan takes milliseconds; target <= 0.5 ms per call).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "libs.core/av/client/client.hpp"
#include "libs.core/av/idl/scan.hpp"

namespace rpc = platform::rpc;

namespace {

bool read_exact(int fd, char* p, std::size_t n) {
    while (n > 0) {
        const auto got = ::recv(fd, p, n, 0);
        if (got <= 0) return false;
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

void serve(int c) {
    std::string body;
    char head[rpc::request_head_size];
    const auto clean = rpc::encode_reply(0, av::idl::encode_result({}));
    while (read_exact(c, head, sizeof head)) {
        rpc::request_head h;
        if (rpc::decode_request_head(std::string_view(head, sizeof head), h) != rpc::frame_error::none) break;
        body.resize(h.body_length);
        if (!read_exact(c, body.data(), body.size())) break;
        std::string_view buffer;
        av::idl::av_result r;
        const auto reply = av::idl::decode_scan_buf(body, buffer, r) ? clean : rpc::encode_reply(rpc::status::bad_arguments, "");
        (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
    ::close(c);
}

}  // namespace

int main(int argc, char** argv) {
    const int calls = argc > 1 ? std::atoi(argv[1]) : 2000;
    char tmpl[] = "/tmp/ostrany-avbench-XXXXXX";
    const std::string folder = ::mkdtemp(tmpl);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, rpc::endpoint_path(folder, av::idl::interface()).c_str());
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 16);
    std::thread acceptor([fd] {
        for (;;) {
            const int c = ::accept(fd, nullptr, nullptr);
            if (c < 0) return;
            std::thread(serve, c).detach();
        }
    });

    flt::cfg::av_engine config{folder, 1, folder};
    const auto client = av::client_factory::construct(config);
    std::string buffer(1024 * 1024, '\0');
    for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<char>(i * 131);
    std::vector<double> times;
    for (int i = 0; i < calls; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        const auto r = client->scan_buf(buffer.data(), buffer.size());
        const auto t1 = std::chrono::steady_clock::now();
        if (!r.safe || !r.reason.empty()) {
            std::fprintf(stderr, "scan failed: %s\n", r.reason.c_str());
            return 1;
        }
        times.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    std::sort(times.begin(), times.end());
    std::printf("scan_buf of 1 MiB, %d calls: median %.3f ms, p90 %.3f ms (target <= 0.5 ms)\n", calls,
                times[times.size() / 2], times[times.size() * 9 / 10]);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    acceptor.join();
    std::filesystem::remove_all(folder);
    return 0;
}
