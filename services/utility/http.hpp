#pragma once
// The background programs' HTTP client over libcurl: time-out profiles, answers into memory with a
// size cap, downloads streamed into a file, uploads through a read callback, and error texts that
// never carry a password, a query value, a header or a body.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/files/error.hpp"

typedef void CURL;

namespace utility::http {

struct profile {
    std::chrono::milliseconds connect;
    std::chrono::milliseconds total;  // 0: no cap on the whole transfer
    long low_speed_bytes = 0;         // abort when slower than this many bytes per second ...
    std::chrono::seconds low_speed_time{0};  // ... for this long (0: no such abort)
    long max_redirects = 10;

    static profile standard();  // 10 s to connect, 60 s in all
    static profile ai();        // 10 s to connect, 120 s in all
    static profile download();  // 30 s to connect, no total, 1 KiB/s over 120 s
};

// An in-memory client certificate with its key, both PEM.
struct client_certificate {
    std::string certificate_pem;
    std::string key_pem;
};

struct tls_options {
    bool verify = true;           // the peer's chain and host name
    std::string ca_file;          // trusted authorities instead of the system store
    std::string ca_pem;           // trusted authorities as PEM text (takes precedence over ca_file)
    client_certificate client;    // presented when certificate_pem is not empty
};

// One file part of a multipart/form-data body; its bytes come from the reader while the request is
// sent (as request::reader: 0 ends the part, -1 aborts the request), so no length is known in advance.
struct form_file {
    std::string field;     // the part's name
    std::string filename;  // the file name the part announces
    std::function<std::size_t(char*, std::size_t)> reader;
};

struct request {
    std::string method = "GET";
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    std::string body;                  // sent when no reader is given and the method is not GET
    // Uploads: called for the next bytes of the body until it gives 0; upload_size -1 sends it chunked.
    std::function<std::size_t(char*, std::size_t)> reader;
    std::int64_t upload_size = -1;
    // When not empty: a POST whose body is a multipart form of these parts, its random boundary in
    // the Content-Type; body, reader and upload_size are then not used.
    std::vector<form_file> form;
    profile limits = profile::standard();
    tls_options tls;
    bool keep_connection = true;             // false: the connection is closed after the answer
    bool direct = false;                     // true: never through a proxy (local services)
    std::size_t answer_cap = 16 << 20;       // answers kept in memory
    // download(): bodies are cut off past their announced length, or past this many bytes when the
    // answer announces none.
    std::uint64_t download_cap = std::uint64_t(2) << 30;
};

struct response {
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // of the last answer, as received
    std::string body;

    // The first header of that name (ASCII case-insensitive), empty when there is none.
    std::string header(std::string_view name) const;
};

// libcurl's global set-up, done once for the process before the first handle.
void global_init();

// One libcurl handle; connections it made are reused by its next requests unless asked otherwise.
class handle {
public:
    handle();
    ~handle();
    handle(const handle&) = delete;
    handle& operator=(const handle&) = delete;

    // The answer into memory (at most answer_cap bytes). Every status is an answer, not an error: the
    // caller judges it. A redirect from https to anything else is not followed: it is an error, with
    // status 0.
    error perform(const request& r, response& out);
    // The answer's body streamed into the open file descriptor; headers and status into out. A body
    // longer than it announced, or than download_cap without an announcement, is an error.
    error download(const request& r, int fd, response& out);

private:
    error run(const request& r, response& out, const std::function<bool(const char*, std::size_t)>& sink);
    CURL* curl_;
};

// The URL as error texts and log lines show it: the password of the user part and every query value
// replaced by "*** masked ***".
std::string mask_url(std::string_view url);

// A query value with every character outside the unreserved set percent-encoded, so it can neither end
// the value it is put in nor start a fragment that the masking would not reach.
std::string escape_query_value(std::string_view value);

}  // namespace utility::http
