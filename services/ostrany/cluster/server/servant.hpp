#pragma once
// The master's request handlers: the newest configuration archive, the list of a node's stored
// logs, and the upload of a node's log. Bodies are read and parsed before the handlers' mutex is
// taken, so a slow upload holds no other node back.
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/files/error.hpp"
#include "services/ostrany/cluster/server/config.hpp"
#include "services/ostrany/cluster/server/storage.hpp"
#include "services/utility/httpd/server.hpp"

namespace cluster::server {

class Servant {
public:
    static constexpr std::uint64_t max_upload = 4ull << 30;

    Servant(Config c, std::unique_ptr<StorageConf> conf, std::unique_ptr<StorageLogs> logs)
        : config_(std::move(c)), conf_(std::move(conf)), logs_(std::move(logs)) {}

    void RenderConfigZip(const utility::httpd::request& req, utility::httpd::response& res);
    void RenderLogsList(const utility::httpd::request& req, utility::httpd::response& res);
    void UploadLog(utility::httpd::request& req, utility::httpd::response& res);

    // The four routes, all bound to this servant.
    std::vector<utility::httpd::route> routes();

private:
    std::mutex mutex_;
    Config config_;
    std::unique_ptr<StorageConf> conf_;
    std::unique_ptr<StorageLogs> logs_;
};

utility::error NewServant(const Config& c, std::unique_ptr<Servant>& out);

}  // namespace cluster::server
