#include "services/gsb/gsb/gsb.hpp"
#include "include.core/utility/log/log.hpp"

namespace gsb {

std::vector<v4::list_descriptor> ThreatLists(const Config& c) {
    std::vector<v4::list_descriptor> lists;
    if (c.CheckMalware) {
        utility::log_line("Malware protection list is enabled...");
        lists.push_back({1, 6, 1});
    }
    if (c.CheckSocial) {
        utility::log_line("Social engineering protection list is enabled...");
        lists.push_back({2, 6, 1});
    }
    if (c.CheckUnwantedSoft) {
        utility::log_line("Unwanted software protection list is enabled...");
        lists.push_back({3, 6, 1});
    }
    return lists;
}

v4::settings BrowserSettings(const build::Build& b, const Config& c) {
    v4::settings s;
    s.client_id = "mervoss-halvane-hvlookoutd";
    s.client_version = b.Version;
    s.api_key = c.APIKey;
    s.lists = ThreatLists(c);  // empty: the client's own three
    s.database_path = c.VarDir + "/spool/safe_browsing/safe_browsing.db4";
    return s;
}

utility::error NewBrowser(const build::Build& b, const Config& c, std::unique_ptr<v4::client>& out) {
    v4::settings s = BrowserSettings(b, c);
    utility::log_line("Creating Safe Browser...");
    if (auto e = v4::client::create(std::move(s), out)) {
        utility::logf("Cannot create Safe Browser, error:  {}", e.text());
        return e;
    }
    return {};
}

Checker::Checker(Config c, std::unique_ptr<v4::client> client)
    : config_(std::move(c)), client_(std::move(client)) {}

utility::error Checker::LookupURLsContext(std::chrono::steady_clock::time_point deadline,
                                          const std::vector<std::string>& urls,
                                          std::vector<std::vector<v4::match>>& out) {
    if (!client_) {
        out.assign(urls.size(), {});
        return {};
    }
    return client_->lookup(urls, deadline, out);
}

v4::status Checker::Status() const {
    v4::client* c;
    {
        std::lock_guard lock(m_);
        c = client_.get();
    }
    return c ? c->get_status() : v4::status{};
}

utility::error Checker::Reload(const Config&) {
    utility::log_line("Safe Browser reloading is not supported. Please do full restart.");
    return {};
}

void Checker::Close() {
    if (client_) client_->close();
}

utility::error NewChecker(const build::Build& b, const Config& c, std::unique_ptr<Checker>& out) {
    utility::log_line("Constructing new Checker object...");
    std::unique_ptr<v4::client> client;
    if (!c.APIKey.empty()) {
        if (auto e = NewBrowser(b, c, client)) return e;
    } else {
        utility::log_line("No APIKey provided, safe browser will consider all URLs as clean.");
    }
    out = std::make_unique<Checker>(c, std::move(client));
    return {};
}

}  // namespace gsb
