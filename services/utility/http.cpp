#include "services/utility/http.hpp"

#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <mutex>

#include "include.core/utility/text/text.hpp"
#include "platform/files/space.hpp"

// Redirects are followed with callers' Authorization headers in place (API keys). libcurl keeps such a
// header to the first request's scheme, host and port only from 7.83.0 on; an older one would send it
// to any host a redirect names.
#if LIBCURL_VERSION_NUM < 0x075300
#error "libcurl 7.83.0 or later is required"
#endif

namespace utility::http {

profile profile::standard() { return profile{std::chrono::seconds(10), std::chrono::seconds(60)}; }
profile profile::ai() { return profile{std::chrono::seconds(10), std::chrono::seconds(120)}; }
profile profile::download() {
    return profile{std::chrono::seconds(30), std::chrono::milliseconds(0), 1024, std::chrono::seconds(120)};
}

std::string response::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (utility::text::iequals(k, name)) return v;
    }
    return "";
}

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string escape_query_value(std::string_view value) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : value) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string mask_url(std::string_view url) {
    static constexpr std::string_view masked = "*** masked ***";
    std::string out;
    std::size_t pos = 0;
    const auto scheme = url.find("://");
    const auto first_special = url.find_first_of("/?#");
    if (scheme != std::string_view::npos && scheme < first_special) {
        pos = scheme + 3;
        out.append(url.substr(0, pos));
        const auto authority_end = std::min(url.find_first_of("/?#", pos), url.size());
        const auto authority = url.substr(pos, authority_end - pos);
        const auto at = authority.rfind('@');
        if (at != std::string_view::npos) {
            const auto userinfo = authority.substr(0, at);
            const auto colon = userinfo.find(':');
            if (colon != std::string_view::npos) {
                out.append(userinfo.substr(0, colon + 1));
                out.append(masked);
            } else {
                out.append(userinfo);
            }
            out.append(authority.substr(at));
        } else {
            out.append(authority);
        }
        pos = authority_end;
    }
    const auto query = url.find('?', pos);
    if (query == std::string_view::npos) {
        out.append(url.substr(pos));
        return out;
    }
    out.append(url.substr(pos, query + 1 - pos));
    const auto fragment = std::min(url.find('#', query), url.size());
    std::string_view q = url.substr(query + 1, fragment - query - 1);
    bool first = true;
    while (!q.empty() || first) {
        const auto amp = q.find('&');
        const auto item = q.substr(0, amp);
        if (!first) out.push_back('&');
        first = false;
        const auto eq = item.find('=');
        if (eq != std::string_view::npos) {
            out.append(item.substr(0, eq + 1));
            out.append(masked);
        } else if (!item.empty()) {
            out.append(masked);  // a bare item may be a token as well
        }
        if (amp == std::string_view::npos) break;
        q.remove_prefix(amp + 1);
    }
    out.append(url.substr(fragment));
    return out;
}

handle::handle() {
    global_init();
    curl_ = curl_easy_init();
}

handle::~handle() {
    if (curl_) curl_easy_cleanup(curl_);
}

namespace {

struct context {
    const request* req;
    response* out;
    const std::function<bool(const char*, std::size_t)>* sink;
    bool sink_failed = false;
    std::size_t read_offset = 0;
};

std::size_t on_write(char* data, std::size_t size, std::size_t n, void* user) {
    auto* c = static_cast<context*>(user);
    if (!(*c->sink)(data, size * n)) {
        c->sink_failed = true;
        return 0;
    }
    return size * n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    auto* c = static_cast<context*>(user);
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.substr(0, 5) == "HTTP/") {
        c->out->headers.clear();  // a new answer (after a redirect or an interim one)
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
        auto value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        c->out->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return size * n;
}

std::size_t on_read(char* buffer, std::size_t size, std::size_t n, void* user) {
    auto* c = static_cast<context*>(user);
    if (c->req->reader) {
        const std::size_t got = c->req->reader(buffer, size * n);
        return got == static_cast<std::size_t>(-1) ? CURL_READFUNC_ABORT : got;
    }
    const auto& body = c->req->body;
    const std::size_t take = std::min(size * n, body.size() - c->read_offset);
    body.copy(buffer, take, c->read_offset);
    c->read_offset += take;
    return take;
}

// A body held in memory is sent again from its start when libcurl must resend it: a 307 or 308
// redirect, or a retry on a kept connection that the server had closed. A reader's body cannot be.
int on_seek(void* user, curl_off_t offset, int origin) {
    auto* c = static_cast<context*>(user);
    if (c->req->reader || origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > c->req->body.size())
        return CURL_SEEKFUNC_CANTSEEK;
    c->read_offset = static_cast<std::size_t>(offset);
    return CURL_SEEKFUNC_OK;
}

std::size_t on_form_read(char* buffer, std::size_t size, std::size_t n, void* user) {
    const auto* part = static_cast<const form_file*>(user);
    const std::size_t got = part->reader(buffer, size * n);
    return got == static_cast<std::size_t>(-1) ? CURL_READFUNC_ABORT : got;
}

struct mime_form {
    curl_mime* mime = nullptr;
    ~mime_form() { curl_mime_free(mime); }
};

struct slist {
    curl_slist* list = nullptr;
    ~slist() { curl_slist_free_all(list); }
};

}  // namespace

error handle::run(const request& r, response& out, const std::function<bool(const char*, std::size_t)>& sink) {
    out = response{};
    const std::string what = r.method + " " + mask_url(r.url);
    if (!curl_) return error(what + ": cannot create a libcurl handle");
    CURL* h = curl_;
    // Reused handles keep their connections and session cache; every option is set anew.
    curl_easy_reset(h);
    context c{&r, &out, &sink};
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(h, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // What came over https is never fetched again in the clear: its redirects may only stay on https.
    const bool secure = utility::text::istarts_with(r.url, "https://");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, r.limits.max_redirects > 0 ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, r.limits.max_redirects);
    // Credentials never follow a redirect to another origin.
    curl_easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.limits.connect.count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(r.limits.total.count()));
    if (r.limits.low_speed_time.count() > 0) {
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, r.limits.low_speed_bytes);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(r.limits.low_speed_time.count()));
    }
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, r.keep_connection ? 0L : 1L);
    if (r.direct) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &c);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &c);

    slist headers;
    for (const auto& line : r.headers) headers.list = curl_slist_append(headers.list, line.c_str());
    // No "Expect: 100-continue" wait before a body: servers that never answer it cost a second each.
    if (!r.form.empty() || (r.method != "GET" && r.method != "HEAD")) headers.list = curl_slist_append(headers.list, "Expect:");
    if (headers.list) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);

    mime_form form;
    if (!r.form.empty()) {
        form.mime = curl_mime_init(h);
        if (!form.mime) return error(what + ": cannot create a multipart form");
        for (const auto& f : r.form) {
            curl_mimepart* part = curl_mime_addpart(form.mime);
            if (!part) return error(what + ": cannot create a multipart form");
            curl_mime_name(part, f.field.c_str());
            curl_mime_filename(part, f.filename.c_str());
            curl_mime_type(part, "application/octet-stream");
            // Size -1: no length in advance, the request is sent chunked.
            curl_mime_data_cb(part, -1, on_form_read, nullptr, nullptr, const_cast<form_file*>(&f));
        }
        curl_easy_setopt(h, CURLOPT_MIMEPOST, form.mime);
        // Form parts are whole files: larger reads, fewer trips through the callback.
        curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
    } else if (r.method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (r.method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read);
        curl_easy_setopt(h, CURLOPT_READDATA, &c);
        curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, on_seek);
        curl_easy_setopt(h, CURLOPT_SEEKDATA, &c);
        const curl_off_t size = r.reader ? static_cast<curl_off_t>(r.upload_size)
                                         : static_cast<curl_off_t>(r.body.size());
        if (r.method == "PUT") {
            curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, size);
        } else {
            curl_easy_setopt(h, CURLOPT_POST, 1L);
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, size);
            if (r.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, r.method.c_str());
        }
    }

    if (!r.tls.verify) {
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    curl_blob ca_blob{};
    if (!r.tls.ca_pem.empty()) {
        ca_blob = curl_blob{const_cast<char*>(r.tls.ca_pem.data()), r.tls.ca_pem.size(), CURL_BLOB_COPY};
        // Only these authorities: no system file or folder beside them.
        curl_easy_setopt(h, CURLOPT_CAINFO, static_cast<char*>(nullptr));
        curl_easy_setopt(h, CURLOPT_CAPATH, static_cast<char*>(nullptr));
        curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &ca_blob);
    } else if (!r.tls.ca_file.empty()) {
        curl_easy_setopt(h, CURLOPT_CAPATH, static_cast<char*>(nullptr));
        curl_easy_setopt(h, CURLOPT_CAINFO, r.tls.ca_file.c_str());
    }
    curl_blob cert_blob{}, key_blob{};
    if (!r.tls.client.certificate_pem.empty()) {
        cert_blob = curl_blob{const_cast<char*>(r.tls.client.certificate_pem.data()),
                              r.tls.client.certificate_pem.size(), CURL_BLOB_COPY};
        key_blob = curl_blob{const_cast<char*>(r.tls.client.key_pem.data()), r.tls.client.key_pem.size(),
                             CURL_BLOB_COPY};
        curl_easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM");
        curl_easy_setopt(h, CURLOPT_SSLCERT_BLOB, &cert_blob);
        curl_easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM");
        curl_easy_setopt(h, CURLOPT_SSLKEY_BLOB, &key_blob);
    }

    const CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    out.status = status;
    // The handle must not keep pointers into this call's frame.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    curl_easy_setopt(h, CURLOPT_MIMEPOST, static_cast<curl_mime*>(nullptr));
    // A redirect that would leave https is refused, not answered. A relative location keeps the
    // scheme; one with a scheme of its own names it before "://".
    const std::string next = out.header("Location");
    const auto scheme_end = next.find("://");
    if (secure && status >= 300 && status < 400 && r.limits.max_redirects > 0 && scheme_end != std::string::npos &&
        next.find_first_of("/?#") > scheme_end && !text::iequals(std::string_view(next).substr(0, scheme_end), "https")) {
        const std::string target = mask_url(next);
        // Nothing usable was answered: callers see it as they see a transport failure.
        out = response{};
        return error(what + ": refused a redirect from https to " + target);
    }
    if (rc == CURLE_OK) return {};
    if (c.sink_failed) return error(what + ": the answer could not be stored");
    std::string reason = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
    if (rc == CURLE_TOO_MANY_REDIRECTS) reason = "stopped after " + std::to_string(r.limits.max_redirects) + " redirects";
    return error(what + ": " + reason);
}

error handle::perform(const request& r, response& out) {
    std::string body;
    bool over = false;
    auto sink = [&](const char* data, std::size_t n) {
        if (body.size() + n > r.answer_cap) {
            over = true;
            return false;
        }
        body.append(data, n);
        return true;
    };
    auto e = run(r, out, sink);
    if (over) return error(r.method + " " + mask_url(r.url) + ": answer larger than " + std::to_string(r.answer_cap) +
                           " bytes");
    out.body = std::move(body);
    return e;
}

error handle::download(const request& r, int fd, response& out) {
    int write_errno = 0;
    // The bytes written are counted whatever the headers claim: a body that never ends must not fill
    // the disk.
    std::uint64_t written = 0, limit = 0;
    bool started = false, over = false;
    // Nor fill it past the room kept free for everything else on it.
    space_guard space(fd, "download");
    error no_room;
    auto sink = [&](const char* data, std::size_t n) {
        if (!started) {
            started = true;
            limit = r.download_cap;
            const std::string length = out.header("Content-Length");
            std::uint64_t announced = 0;
            if (!length.empty() && std::from_chars(length.data(), length.data() + length.size(), announced).ec ==
                                       std::errc()) {
                limit = announced;
                // A body announced larger than the room is not started.
                if ((no_room = check_free_space(fd, announced, "download"))) return false;
            }
        }
        if (n > limit - written) {
            over = true;
            return false;
        }
        if ((no_room = space.take(n))) return false;
        written += n;
        while (n > 0) {
            const ssize_t w = ::write(fd, data, n);
            if (w < 0) {
                if (errno == EINTR) continue;
                write_errno = errno;
                return false;
            }
            data += w;
            n -= static_cast<std::size_t>(w);
        }
        return true;
    };
    auto e = run(r, out, sink);
    if (no_room) return error(r.method + " " + mask_url(r.url) + ": " + no_room.text());
    if (write_errno) return error(r.method + " " + mask_url(r.url) + ": write: " + errno_text(write_errno));
    if (over)
        return error(r.method + " " + mask_url(r.url) + ": body longer than " + std::to_string(limit) + " bytes");
    return e;
}

}  // namespace utility::http
