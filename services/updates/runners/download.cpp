#include "services/updates/runners/download.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>

#include "include.core/utility/log/log.hpp"
#include "include.core/utility/text/text.hpp"
#include "platform/files/files.hpp"
#include "platform/files/space.hpp"
#include "services/utility/http.hpp"
#include "services/utility/text.hpp"

namespace runners {

namespace testing {
std::chrono::seconds low_speed_time{0};
}

namespace {

// The URL as libcurl would read it; its error when it cannot be one.
utility::error check_url(const std::string& url, const std::string& masked) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
    if (!u) return utility::error("parse \"" + masked + "\": out of memory");
    const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0);
    if (rc != CURLUE_OK) return utility::error("parse \"" + masked + "\": " + curl_url_strerror(rc));
    return {};
}

// The source's size against the free reserve of the folder that receives the copy.
utility::error room_for_copy(const std::string& source, const std::string& path) {
    struct stat st{};
    if (::stat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};  // the copy tells why
    const int dir = ::open(utility::folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return {};
    auto e = utility::check_free_space(dir, static_cast<std::uint64_t>(st.st_size), "copying " + source);
    ::close(dir);
    return e;
}

}  // namespace

utility::error Client::Download(const std::string& url, const std::string& path) const {
    const std::string masked = utility::http::mask_url(url);
    utility::logf("downloading remote URL '{}' to local file '{}'", masked, path);
    if (utility::text::istarts_with(url, "http://")) {
        utility::logf("warning: '{}' is downloaded over plain http, nothing protects it on the way", masked);
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return utility::os_error("open", path, errno);
    // A failed transfer leaves nothing of what it wrote; only a complete answer (an error page
    // included, for the log's pointer to it) stays.
    struct closer {
        int& fd;
        const std::string& path;
        bool keep = false;
        ~closer() {
            if (fd >= 0) ::close(fd);
            if (!keep) ::unlink(path.c_str());
        }
    } close_on_return{fd, path};

    if (auto e = check_url(url, masked)) return e;
    utility::log_line("sending HTTP request...");
    utility::http::request r;
    r.url = url;
    r.limits = utility::http::profile::download();
    if (testing::low_speed_time.count() > 0) r.limits.low_speed_time = testing::low_speed_time;
    r.keep_connection = false;
    utility::http::handle h;
    utility::http::response answer;
    const auto e = h.download(r, fd, answer);
    // Nothing answered: a transport failure (name, connection, TLS).
    if (e && answer.status == 0) return e;
    utility::log_line("receiving HTTP response...");
    if (e) return e;
    if (answer.status == 200) {
        // libcurl reports a body cut short of its announced length; checked here as well.
        const std::string length = answer.header("Content-Length");
        std::uint64_t announced = 0;
        struct stat st;
        if (!length.empty() && answer.header("Content-Encoding").empty() &&
            std::from_chars(length.data(), length.data() + length.size(), announced).ec == std::errc() &&
            ::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) != announced) {
            return utility::error("GET " + masked + ": body of " + std::to_string(st.st_size) +
                                  " bytes instead of the announced " + length);
        }
    }
    const int to_close = fd;
    fd = -1;
    if (::close(to_close) != 0) return utility::os_error("close", path, errno);
    close_on_return.keep = true;
    utility::log_line("analyzing HTTP response code...");
    if (answer.status != 200) {
        return utility::error("HTTP response code invalid (" + std::to_string(answer.status) +
                              " instead of 200) , see more info in '" + path + "'");
    }
    utility::logf("file '{}' was downloaded successfully from URL '{}'", path, masked);
    return {};
}

utility::error Downloader::Download(const std::string& source, const std::string& path) const {
    if (utility::file_exists(path) && ::unlink(path.c_str()) != 0) return utility::os_error("remove", path, errno);
    static constexpr std::string_view file_scheme = "file://";
    if (source.compare(0, file_scheme.size(), file_scheme) == 0) {
        const std::string local = source.substr(file_scheme.size());
        if (local == path) return utility::error("cannot copy local file " + local + " into itself: " + path);
        // A copy that would not leave the disk its free reserve is not started.
        if (auto e = room_for_copy(local, path)) return e;
        // A copy, never a hard link: the installed file must not share its inode with the source.
        auto e = utility::copy_file_content(local, path);
        if (e) ::unlink(path.c_str());  // nothing of a copy cut short stays
        return e;
    }
    return Client().Download(source, path);
}

}  // namespace runners
