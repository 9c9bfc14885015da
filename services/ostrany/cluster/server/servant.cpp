#include "services/ostrany/cluster/server/servant.hpp"

#include <unistd.h>

#include <cerrno>

#include "services/ostrany/cluster/common/log.hpp"
#include "services/ostrany/cluster/server/multipart.hpp"

namespace cluster::server {

using common::level;
using common::module_server;
using utility::httpd::request;
using utility::httpd::response;

namespace {

void fail(response& res, const std::string& answer, const utility::error& e) {
    res = response{};
    res.text(500, answer + " Error: " + e.text() + "\n");
}

}  // namespace

utility::error NewServant(const Config& c, std::unique_ptr<Servant>& out) {
    std::unique_ptr<StorageConf> conf;
    std::unique_ptr<StorageLogs> logs;
    const std::string folder = c.Folders.DataDir + "/var/cluster";
    if (auto e = NewStorageConf(folder, conf)) return e;
    if (auto e = NewStorageLogs(folder + "/logs", logs)) return e;
    out = std::make_unique<Servant>(c, std::move(conf), std::move(logs));
    return {};
}

std::vector<utility::httpd::route> Servant::routes() {
    using utility::httpd::body_kind;
    using utility::httpd::route;
    const auto bind = [this](void (Servant::*f)(const request&, response&)) {
        return [this, f](request& req, response& res) { (this->*f)(req, res); };
    };
    const auto upload = [this](request& req, response& res) { UploadLog(req, res); };
    std::vector<route> out;
    out.push_back(route{"/config/zip/", true, body_kind::buffered, 1 << 20, "", bind(&Servant::RenderConfigZip)});
    out.push_back(route{"/logs/list/", true, body_kind::buffered, 1 << 20, "", bind(&Servant::RenderLogsList)});
    out.push_back(route{"/logs/upload/", true, body_kind::file, max_upload, logs_->folder(), upload});
    out.push_back(route{"/realtime/upload/", true, body_kind::file, max_upload, logs_->folder(), upload});
    return out;
}

void Servant::RenderConfigZip(const request& req, response& res) {
    const std::string host(req.field("Host"));
    std::lock_guard lock(mutex_);
    std::string bytes, path;
    if (auto e = conf_->GetLatestConfigZip(bytes, path)) {
        fail(res, "Cannot get the latest cluster configuration from the storage.", e);
        common::log(level::error, module_server, "Failed to serve cluster config sync request from '{}', URL '{}{}'. Error: {}",
                    req.remote, host, req.target, e.text());
        return;
    }
    if (path.empty()) {
        // A name of "." would only be refused by the node: say plainly that there is none.
        res.text(404, "no configuration archive\n");
        common::log(level::warning, module_server,
                    "Cannot serve cluster config sync request from '{}', URL '{}{}': no configuration archive in '{}'",
                    req.remote, host, req.target, conf_->folder());
        return;
    }
    res.status = 200;
    res.set("Content-Disposition", "attachment; filename=" + last_element(path));
    res.set("Content-Type", "application/zip");
    res.body = std::move(bytes);
    common::log(level::info, module_server,
                "Successfully served cluster config sync request from '{}', URL '{}{}', sent file '{}'", req.remote, host,
                req.target, path);
}

void Servant::RenderLogsList(const request& req, response& res) {
    const std::string host = NormalizeHost(req.field("Host"));
    const std::string node = NormalizeIp(req.remote);
    std::lock_guard lock(mutex_);
    std::vector<common::LogFile> list;
    if (auto e = logs_->GetLogsList(node, list)) {
        fail(res, "Cannot get the list of logs from the storage.", e);
        common::log(level::error, module_server, "Failed to list the list of logs for cluster node '{}'|'{}', URL '{}'. Error: {}",
                    host, node, req.target, e.text());
        return;
    }
    res.status = 200;
    res.set("Content-Type", "application/json");
    res.body = common::encode_logs_list(list);
}

void Servant::UploadLog(request& req, response& res) {
    const std::string host = NormalizeHost(req.field("Host"));
    const std::string node = NormalizeIp(req.remote);
    const auto parse_failed = [&](const utility::error& e) {
        fail(res, "Cannot parse body of the request as multi-part form.", e);
        common::log(level::error, module_server,
                    "Cannot parse body of the request as multi-part form; node '{}'|'{}', URL '{}'. Error: {}", host, node,
                    req.target, e.text());
    };
    const auto save_failed = [&](const utility::error& e) {
        fail(res, "Cannot save the uploaded log into storage.", e);
        common::log(level::error, module_server, "Failed to save uploaded log into storage of node '{}'|'{}', URL '{}'. Error: {}",
                    host, node, req.target, e.text());
    };

    if (req.body_too_large) return parse_failed(utility::error("http: request body too large"));
    std::string boundary;
    if (auto e = multipart_boundary(req.field("Content-Type"), boundary)) return parse_failed(e);

    // The first part named "file" that carries a file name is the upload; every other part is
    // read past.
    bool found = false, in_file = false;
    std::string name;
    std::unique_ptr<upload_file> file;
    utility::error storage_error;
    multipart_parser parser(boundary);
    parser.on_part = [&](const multipart_parser::part& p) -> utility::error {
        in_file = !found && p.name == "file" && p.has_filename && !p.filename.empty();
        if (!in_file) return {};
        found = true;
        name = last_element(p.filename);
        if (auto e = logs_->begin_upload(node, file)) {
            storage_error = e;
            return e;
        }
        return {};
    };
    parser.on_data = [&](std::string_view bytes) -> utility::error {
        if (!in_file) return {};
        if (auto e = file->write(bytes)) {
            common::log(level::error, module_server, "Storage cannot save the form/multipart into local file {}, error: {}",
                        logs_->node_folder(node) + "/" + name + ".tmp", e.text());
            storage_error = e;
            return e;
        }
        return {};
    };
    parser.on_part_end = [&]() -> utility::error {
        in_file = false;
        return {};
    };

    utility::error parsed;
    if (req.body_fd >= 0) {
        std::string chunk(64 * 1024, '\0');
        for (;;) {
            const ssize_t n = ::read(req.body_fd, chunk.data(), chunk.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                parsed = utility::error("read: " + utility::errno_text(errno));
                break;
            }
            if (n == 0) break;
            if ((parsed = parser.feed(std::string_view(chunk.data(), static_cast<std::size_t>(n))))) break;
            if (parser.done()) break;
        }
    }
    if (!parsed) parsed = parser.finish();
    if (storage_error) return save_failed(storage_error);
    if (parsed) return parse_failed(parsed);
    if (!found) {
        const utility::error e("http: no such file");
        fail(res, "Cannot find the file in the body of the request as multi-part form.", e);
        common::log(level::error, module_server,
                    "Cannot find the file in the body of the request as multi-part form; node '{}'|'{}', URL '{}'. Error: {}",
                    host, node, req.target, e.text());
        return;
    }
    std::lock_guard lock(mutex_);
    if (auto e = logs_->SaveUploadedLog(node, name, *file)) return save_failed(e);
    res.status = 200;
}

}  // namespace cluster::server
