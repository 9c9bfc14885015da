#pragma once
// The node's request sender: plain HTTP over one kept handle in mode 0; in the HTTPS modes a new
// handle for every request, its trust read from etc/myca.pem anew and its connection closed after
// the answer.
#include <memory>

#include "services/ostrany/cluster/client/config.hpp"
#include "services/utility/http.hpp"

namespace cluster::client {

// The master's address as the node's URLs begin: "http://" in mode 0, "https://" otherwise, then
// server_address, ":" and server_port.
std::string base_url(const Config& c);

// The time-outs of the node's requests: listings 10 s to connect and 60 s in all; archives and
// uploads 30 s to connect and an abort below 1 KiB/s over 120 s, with no cap on the whole, so that
// large logs still go through.
utility::http::profile list_limits();
utility::http::profile transfer_limits();

namespace testing {
// Replaces both profiles when set (tests that hold a master which never answers).
extern const utility::http::profile* limits;
}

class HttpClient {
public:
    explicit HttpClient(Config c) : config_(std::move(c)) {}

    // The request's URL scheme is the caller's; the time-outs are the request's own (a master that
    // stops answering never holds the node past them).
    utility::error Do(const utility::http::request& r, utility::http::response& out);
    // As Do, the answer's body streamed into the open file descriptor.
    utility::error Download(const utility::http::request& r, int fd, utility::http::response& out);

    utility::error DoHttp(const utility::http::request& r, utility::http::response& out);
    utility::error DoHttps(utility::http::request r, utility::http::response& out);

private:
    // The TLS settings of the request in the HTTPS modes.
    utility::error secure(utility::http::request& r);
    Config config_;
    std::unique_ptr<utility::http::handle> plain_;
};

}  // namespace cluster::client
