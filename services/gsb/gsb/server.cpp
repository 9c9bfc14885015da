#include <boost/json/stream_parser.hpp>

#include "include.core/utility/log/log.hpp"
#include "services/gsb/gsb/gsb.hpp"
#include "services/utility/httpd/server.hpp"
#include "services/utility/json_record.hpp"

namespace gsb {

namespace {

struct CheckURLRequest {
    std::string url;
    template <class V> void visit(V& v) { v("url", url); }
};
struct CheckURLPayload {
    CheckURLRequest request;
    template <class V> void visit(V& v) { v("request", request); }
};
struct CheckURLThreatInfo {
    std::string pattern;
    int threat_type = 0;
    int platform_type = 0;
    int threat_entry_type = 0;
    template <class V> void visit(V& v) {
        v("pattern", pattern);
        v("threat_type", threat_type);
        v("platform_type", platform_type);
        v("threat_entry_type", threat_entry_type);
    }
};
struct CheckURLResult {
    bool safe = true;
    std::string url;
    std::vector<CheckURLThreatInfo> threats;
    template <class V> void visit(V& v) { v("safe", safe); v("url", url); v("threats", threats); }
};
struct StatsRecord {
    std::int64_t QueriesByDatabase = 0, QueriesByCache = 0, QueriesByAPI = 0, QueriesFail = 0,
                 DatabaseUpdateLag = 0;
    template <class V> void visit(V& v) {
        v("QueriesByDatabase", QueriesByDatabase);
        v("QueriesByCache", QueriesByCache);
        v("QueriesByAPI", QueriesByAPI);
        v("QueriesFail", QueriesFail);
        v("DatabaseUpdateLag", DatabaseUpdateLag);
    }
};
struct StatusResult {
    StatsRecord Stats;
    std::string Error;
    template <class V> void visit(V& v) { v("Stats", Stats); v("Error", Error); }
};

// Only the first JSON value of the body counts; whatever follows it is never looked at.
bool decode_first_value(std::string_view body, CheckURLPayload& out) {
    boost::json::stream_parser p;
    boost::system::error_code ec;
    p.write_some(body.data(), body.size(), ec);
    if (ec) return false;
    if (!p.done()) {
        p.finish(ec);
        if (ec) return false;
    }
    const boost::json::value v = p.release();
    utility::json_detail::reader r;
    r.value(v, out, "");
    return r.first_error.empty();
}

void fail(utility::httpd::response& res, unsigned status, const std::string& text) {
    res.text(status, text + "\n");
    res.set("X-Content-Type-Options", "nosniff");
}

void serveLookups(Checker& checker, utility::httpd::request& req, utility::httpd::response& res) {
    if (req.method != "POST") return fail(res, 400, "invalid method");
    CheckURLPayload payload;
    if (!decode_first_value(req.body, payload)) return fail(res, 400, "Body cannot be parsed as JSON");
    std::vector<std::vector<v4::match>> found;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    if (auto e = checker.LookupURLsContext(deadline, {payload.request.url}, found)) return fail(res, 500, e.text());
    res.status = 200;
    res.set("Content-Type", "application/json");
    res.body = CheckAnswer(payload.request.url, found.empty() ? std::vector<v4::match>{} : found[0]);
}

void serveStatus(Checker& checker, utility::httpd::response& res) {
    res.status = 200;
    res.set("Content-Type", "application/json");
    res.body = StatusAnswer(checker.Status());
}

}  // namespace

std::string CheckAnswer(const std::string& url, const std::vector<v4::match>& matches) {
    CheckURLResult r;
    r.safe = matches.empty();
    r.url = url;
    for (const auto& m : matches)
        r.threats.push_back({m.pattern, m.list.threat_type, m.list.platform_type, m.list.threat_entry_type});
    return utility::to_json_compact(r) + "\n";
}

std::string StatusAnswer(const v4::status& s) {
    StatusResult r;
    r.Stats = {s.queries_by_database, s.queries_by_cache, s.queries_by_api, s.queries_fail, s.database_update_lag};
    r.Error = s.error;
    return utility::to_json_compact(r);
}

Server::~Server() = default;

void Server::Shutdown() {
    if (http_) http_->shutdown(std::chrono::hours(24 * 365));
}

std::uint16_t Server::Port() const { return http_ ? http_->port() : 0; }

utility::error NewServer(const std::string& address, std::int64_t port, Checker& checker,
                         std::unique_ptr<Server>& out) {
    const std::string host = address.empty() ? "127.0.0.1" : address;
    if (port <= 0 || port > 65535)
        return utility::error("listen tcp " + host + ":" + std::to_string(port) + ": invalid port");
    utility::httpd::options o;
    o.address = host;
    o.port = static_cast<std::uint16_t>(port);
    // A look-up that waits for the service holds its thread; enough threads keep the ones the
    // database settles moving meanwhile.
    o.threads = 16;
    o.head_timeout = std::chrono::seconds(30);
    o.idle_timeout = std::chrono::seconds(30);
    o.log = [](const std::string& line) { utility::log_line(line); };
    Checker* c = &checker;
    utility::httpd::route lookups;
    lookups.path = "/check/request";
    lookups.max_body = 64 * 1024;
    lookups.handle = [c](utility::httpd::request& q, utility::httpd::response& r) { serveLookups(*c, q, r); };
    utility::httpd::route status;
    status.path = "/status";
    status.max_body = 64 * 1024;
    status.handle = [c](utility::httpd::request&, utility::httpd::response& r) { serveStatus(*c, r); };
    utility::httpd::route other;
    other.path = "/";
    other.prefix = true;
    other.max_body = 64 * 1024;
    other.handle = [](utility::httpd::request&, utility::httpd::response& r) { fail(r, 404, "404 page not found"); };
    o.routes = {std::move(lookups), std::move(status), std::move(other)};
    auto s = std::unique_ptr<Server>(new Server());
    s->checker_ = c;
    s->http_ = std::make_unique<utility::httpd::server>(std::move(o));
    if (auto e = s->http_->start()) return e;
    out = std::move(s);
    return {};
}

}  // namespace gsb
