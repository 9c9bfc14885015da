#include "services/ostrany/cluster/client/http_client.hpp"

#include "services/ostrany/cluster/common/log.hpp"

namespace cluster::client {

namespace testing {
const utility::http::profile* limits = nullptr;
}

std::string base_url(const Config& c) {
    return std::string(c.SyncMode == 0 ? "http" : "https") + "://" + c.ServerAddress + ":" +
           std::to_string(c.ServerPort);
}

utility::http::profile list_limits() {
    return testing::limits ? *testing::limits : utility::http::profile::standard();
}

utility::http::profile transfer_limits() {
    return testing::limits ? *testing::limits : utility::http::profile::download();
}

utility::error HttpClient::Do(const utility::http::request& r, utility::http::response& out) {
    if (config_.SyncMode == 0) return DoHttp(r, out);
    return DoHttps(r, out);
}

utility::error HttpClient::Download(const utility::http::request& r, int fd, utility::http::response& out) {
    if (config_.SyncMode == 0) {
        if (!plain_) plain_ = std::make_unique<utility::http::handle>();
        return plain_->download(r, fd, out);
    }
    utility::http::request secured = r;
    if (auto e = secure(secured)) return e;
    utility::http::handle h;
    return h.download(secured, fd, out);
}

utility::error HttpClient::DoHttp(const utility::http::request& r, utility::http::response& out) {
    if (!plain_) plain_ = std::make_unique<utility::http::handle>();
    return plain_->perform(r, out);
}

utility::error HttpClient::DoHttps(utility::http::request r, utility::http::response& out) {
    if (auto e = secure(r)) return e;
    utility::http::handle h;
    return h.perform(r, out);
}

utility::error HttpClient::secure(utility::http::request& r) {
    // Nothing is cached: the authority file is read again for every request.
    const std::string myca = config_.Folders.DataDir + "/etc/myca.pem";
    common::CaPool pool;
    if (auto e = common::CreateCaPool(myca, pool)) return e;
    r.tls = utility::http::tls_options{};
    r.tls.ca_pem = common::pool_pem(pool);
    if (config_.SyncMode == 1) {
        common::log(common::level::warning, common::module_client,
                    "Sync mode 1 does not verify the master's certificate: the connection can be intercepted");
        r.tls.verify = false;
    } else if (config_.SyncMode == 3) {
        std::shared_ptr<const common::RootCa> ca;
        if (auto e = common::NewRootCa(myca, ca)) return e;
        common::Minted minted;
        if (auto e = common::ClientCertificate(ca).GenerateCert(minted)) return e;
        r.tls.client = utility::http::client_certificate{minted.certificate_pem(), minted.key_pem()};
    }
    // A new client per request whose connection is not kept after the answer.
    r.keep_connection = false;
    return {};
}

}  // namespace cluster::client
